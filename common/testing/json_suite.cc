/*
 * Reads a tab-separated table line by line and loads each listed file whole, reporting a malformed
 * line or an unreadable file as a test failure and carrying on with the rest.
 */
#include "common/testing/json_suite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace px::testing {

std::vector<SuiteCase> jsonSuiteCases(const std::string& suiteDir, const std::string& table) {
  std::vector<SuiteCase> cases;
  std::ifstream lines(suiteDir + "/" + table);
  if (!lines) {
    ADD_FAILURE() << "missing JSON conformance table " << suiteDir << "/" << table;
    return cases;
  }
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      ADD_FAILURE() << "malformed table line: " << line;
      continue;
    }
    SuiteCase c{line.substr(0, tab), line.substr(tab + 1), {}};
    std::string file = suiteDir + (c.name.starts_with("x_") ? "/extra/" : "/cases/") + c.name;
    // Binary mode keeps the bytes exactly as stored, since a case may turn on a single control
    // byte.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      ADD_FAILURE() << "cannot read " << file;
      continue;
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    c.bytes = bytes.str();
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace px::testing
