// The JSON conformance corpus that the readers' tests share.
#pragma once

#include <string>
#include <vector>

namespace px::testing {

struct SuiteCase {
  std::string name;     // file name, as listed in the table
  std::string outcome;  // "valid", "invalid", "reject", "accept-syntax" or "either"
  std::string bytes;    // the file's raw bytes
};

/// Every case that the table (e.g. "expected-request.tsv") of the corpus at suiteDir lists, with its
/// bytes (an "x_" name lives in extra/, any other in cases/). Adds a test failure, and returns what
/// it could read, when the corpus or a case file is missing.
std::vector<SuiteCase> jsonSuiteCases(const std::string& suiteDir, const std::string& table);

}  // namespace px::testing
