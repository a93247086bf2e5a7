// The service's status codes as the operator reads them, and refusals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kqllog {

// What a status means, or null for one without a known meaning.
const char *statusMeaning(uint32_t status);

// Prints "kqllog: WHAT: status N (WHY)" and returns the refusal status; WHY
// is the status's meaning unless given.
int refused(const std::string &what, uint32_t status, const std::string &why = "");

// Why a text was refused by the record builder's checks, for the operator.
std::string textRefusal(const std::string &text, uint32_t status, size_t limit);

}  // namespace kqllog
