// The amount of a "/transaction" request: what is read, and what is refused rather than misread.
#include "routes/ValorTransacao.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/Exception.h"

TEST(ValorTransacao, AmountsAndRefusals) {
  struct Caso {
    const char* texto;
    std::optional<std::int64_t> centavos;  // nullopt: refused
  };
  const Caso casos[] = {
      {"12.5", 1250},
      {"12,50", 1250},
      {"12,5", 1250},
      {"12.05", 1205},
      {"100", 10000},
      {"0", 0},
      {"0,01", 1},
      {" 7,99 ", 799},
      {"-3", -300},
      {"+3.10", 310},
      {"007", 700},
      {".5", 50},
      {"5.", 500},
      {"922337203685476", 92233720368547600},
      {"922337203685476,99", 92233720368547699},
      // A third decimal: "1.234" is a thousand in Brazilian text, never R$ 1,23.
      {"1.234", std::nullopt},
      {"1,234", std::nullopt},
      {"12.500", std::nullopt},
      {"0.001", std::nullopt},
      // Grouping, or both separators.
      {"1.234,56", std::nullopt},
      {"1,234.56", std::nullopt},
      {"1.234.567", std::nullopt},
      {"1 234", std::nullopt},
      {"12.,5", std::nullopt},
      {"12,.5", std::nullopt},
      // A sign anywhere but the front.
      {"5-", std::nullopt},
      {"1-2", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"12.-5", std::nullopt},
      // No digits, other notations, too large.
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-", std::nullopt},
      {",", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"R$ 10", std::nullopt},
      {"10 reais", std::nullopt},
      {"922337203685477", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string("\"") + c.texto + "\"");
    if (c.centavos) {
      Currency v;
      ASSERT_NO_THROW(v = ValorTransacao(c.texto));
      EXPECT_EQ(v.Raw(), *c.centavos * 100);
    } else {
      try {
        ValorTransacao(c.texto);
        ADD_FAILURE() << "accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), std::string("'") + c.texto + "' não é um valor numérico válido");
      }
    }
  }
}
