/*
 * Checks, by tables, which variable names count as git's and what environment and working
 * directory the application is started with. The first test asks about one name at a time; the
 * second passes whole environments, where dropping entries, making paths absolute and choosing the
 * directory act together. Both inputs of a start are passed as arguments, so no row depends on the
 * environment or directory the test itself runs in.
 */
#include "packages/pxgit/app_environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace px::pxgit {
namespace {

// Accepted names stand beside near misses, so a looser match fails: GIT_CONFIG_KEY_0 is git's,
// while GIT_CONFIG_KEY_ lacks the number and GIT_CONFIG_KEY_1a has more than digits after the
// prefix.
TEST(IsGitCommandVariable, Table) {
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"GIT_DIR", true},                // a linked worktree, --git-dir
      {"GIT_WORK_TREE", true},
      {"GIT_PREFIX", true},
      {"GIT_COMMON_DIR", true},
      {"GIT_INDEX_FILE", true},
      {"GIT_CONFIG_PARAMETERS", true},  // git -c
      {"GIT_CONFIG_COUNT", true},
      {"GIT_CONFIG_KEY_0", true},
      {"GIT_CONFIG_VALUE_12", true},
      {"GIT_PAGER_IN_USE", true},       // makes every later git colour its output into a pipe
      {"GIT_DIFF_PATH_COUNTER", true},
      {"GIT_DIFF_PATH_TOTAL", true},
      {"GIT_NO_REPLACE_OBJECTS", true}, // git --no-replace-objects
      {"GIT_LITERAL_PATHSPECS", true},  // git --literal-pathspecs, and so on for each option
      {"GIT_GLOB_PATHSPECS", true},
      {"GIT_NOGLOB_PATHSPECS", true},
      {"GIT_ICASE_PATHSPECS", true},
      {"GIT_NAMESPACE", true},
      {"GIT_OPTIONAL_LOCKS", true},
      {"GIT_ATTR_SOURCE", true},        // a tree of the command's repository
      {"GIT_EXEC_PATH", false},         // the installation, set for every command, as PATH is
      {"GIT_CONFIG_KEY_", false},       // no number
      {"GIT_CONFIG_KEY_1a", false},
      {"GIT_CONFIG_VALUES_1", false},
      {"GIT_DIRECTORY", false},         // only whole names
      {"git_dir", false},               // case matters
      {"GIT_EXTERNAL_DIFF", false},     // the user's own settings stay
      {"GIT_PAGER", false},             // also the "cat" of git --no-pager
      {"GIT_CONFIG_GLOBAL", false},
      {"GIT_AUTHOR_NAME", false},
      {"PATH", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Both sides of the check are plain bools, so only this trace tells which name failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isGitCommandVariable(c.name), c.want);
  }
}

TEST(ApplicationStart, Table) {
  const std::optional<std::string> cwd = "/w/repo";
  // Holds no value, which means the directory is not known; that differs from a known but empty
  // path.
  const std::optional<std::string> unknown;
  const struct {
    const char* label;
    // Written without the closing null, which the loop adds.
    std::vector<const char*> env;
    std::optional<std::string> workingDir;
    // A relative value is expected as joined text: PXDIR=../q from /w/repo gives /w/repo/../q, not
    // /w/q, since the two can differ when repo is a symbolic link.
    std::vector<std::string> want;
    // nullopt expects pxgit's own directory to be kept: with TMPDIR=t and no known directory, a
    // start in "/" would turn t into /t.
    std::optional<std::string> wantDir;
  } cases[] = {
      {"what git adds goes, the rest stays in order",
       {"PATH=/usr/bin:/bin", "GIT_DIR=/w/repo/.git/worktrees/b", "HOME=/h", "GIT_WORK_TREE=/w/b",
        "GIT_CONFIG_PARAMETERS='color.ui'='always'", "GIT_PAGER_IN_USE=true", "GIT_DIFF_PATH_COUNTER=1",
        "GIT_DIFF_PATH_TOTAL=2", "GIT_PREFIX=sub/", "GIT_EXTERNAL_DIFF=pxgit", "LANG=C.UTF-8"},
       cwd,
       {"PATH=/usr/bin:/bin", "HOME=/h", "GIT_EXTERNAL_DIFF=pxgit", "LANG=C.UTF-8"},
       "/"},
      {"numbered configuration goes with its count",
       {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=1", "GIT_CONFIG_KEY_1=c.d",
        "GIT_CONFIG_VALUE_1=2", "GIT_CONFIG_KEY_x=kept"},
       cwd, {"GIT_CONFIG_KEY_x=kept"}, "/"},
      {"absolute product directory variables as they are",
       {"PXTMPDIR=/p/", "TMPDIR=/t", "TMP=", "TEMP=/c/../d"}, cwd, {"PXTMPDIR=/p/", "TMPDIR=/t", "TMP=", "TEMP=/c/../d"},
       "/"},
      {"relative ones from the working directory, not cleaned",
       {"PXTMPDIR=pd", "PXDIR=../q", "TMPDIR=t/", "TMP=./x", "TEMP=y"}, cwd,
       {"PXTMPDIR=/w/repo/pd", "PXDIR=/w/repo/../q", "TMPDIR=/w/repo/t/", "TMP=/w/repo/./x", "TEMP=/w/repo/y"}, "/"},
      {"a relative one that cannot be made absolute keeps pxgit's working directory",
       {"TMPDIR=t", "GIT_DIR=/g"}, unknown, {"TMPDIR=t"}, std::nullopt},
      {"without the working directory, absolute ones still start in /", {"TMPDIR=/t", "GIT_PREFIX=a/"}, unknown,
       {"TMPDIR=/t"}, "/"},
      {"PWD names the new working directory", {"OLDPWD=/w", "PWD=/w/repo"}, cwd, {"OLDPWD=/w", "PWD=/"}, "/"},
      {"PWD unchanged where the working directory is", {"PWD=/w/repo", "PXDIR=p"}, unknown, {"PWD=/w/repo", "PXDIR=p"},
       std::nullopt},
      {"an entry without '=' is kept, unless git's", {"ODD", "GIT_DIR", "PXTMPDIR"}, cwd, {"ODD", "PXTMPDIR"}, "/"},
      {"a value holding '=' keeps it", {"TMPDIR=a=b", "X=y=z"}, cwd, {"TMPDIR=/w/repo/a=b", "X=y=z"}, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The table is const, so the terminator goes into a copy; applicationStart gets only a pointer
    // and finds the end by that null.
    std::vector<const char*> env = c.env;
    env.push_back(nullptr);
    const ApplicationStart start = applicationStart(env.data(), c.workingDir);
    // Compares whole vectors, so an entry left over, lost or out of order fails the row.
    EXPECT_EQ(start.environment, c.want);
    EXPECT_EQ(start.workingDir, c.wantDir);
  }
}

}  // namespace
}  // namespace px::pxgit
