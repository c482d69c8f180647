// The amount of a "/transaction" request, read from its text.
#pragma once

#include <string>

#include "platform/Currency.h"

// Digits with at most one decimal separator ("." or ",") followed by at most two decimals, and
// a sign only in front; blanks around are ignored ("12.5", "12,50", "100", "-3"). Anything else
// raises Exception "'<texto>' não é um valor numérico válido": a grouping separator or both
// separators ("1.234,56", "1 234"), a third decimal ("1.234" is a thousand in Brazilian text and
// must not be charged as 1.23), an exponent, a sign elsewhere, an amount too large to hold.
Currency ValorTransacao(const std::string& texto);
