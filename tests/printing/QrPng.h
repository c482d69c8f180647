// A QR code as the client sends it: a PNG with one dot per module and a four-module quiet zone,
// made with libqrencode (tests and benchmarks; the service itself only draws the picture).
#pragma once

#include <qrencode.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Canvas.h"

inline std::string QrPng(const std::string& text) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!qr) throw std::runtime_error("QRcode_encodeString8bit");
  const int quiet = 4, side = qr->width + 2 * quiet;
  Canvas::TBitmap bmp(side, side, Canvas::kWhite);
  auto canvas = Canvas::TCanvas::OnBitmap(bmp);
  for (int y = 0; y < qr->width; ++y)
    for (int x = 0; x < qr->width; ++x)
      if (qr->data[y * qr->width + x] & 1) canvas->FillRect(quiet + x, quiet + y, 1, 1, Canvas::kBlack);
  canvas.reset();
  return bmp.PngBytes();
}
