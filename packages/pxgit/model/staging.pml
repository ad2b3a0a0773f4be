/* pxgit's git diff directory as two git commands' runs (stagers) and two day-old cleanups of other
 * git commands see it, each of which may be stopped for a day (Ctrl-Z, resumed the next day) or
 * killed once, at any step. Checked with spin by scripts/check-model; each step names the function
 * of packages/pxgit that it stands for.
 *
 * What it models: one shared copy name N (both runs stage the same object), each run's temporary
 * file and up to two write-once copies "N-XXXXXX" per run; the directory's flock (shared for runs,
 * exclusive for cleanups, neither ever waited for inside the system) and each write-once copy's own
 * flock; modification times; the hand-over of a link and the times set after it.
 *
 * Property: no copy named in a link that a run handed over is removed within a day of the
 * hand-over, and every such copy exists when its link is handed over.
 *
 * Time: steps take no time; a stop takes more than a day. So instead of clocks the model keeps, for
 * each file, whether it was written or had its time set since the last stop (fresh: a cleanup does
 * not find it old), and for each link whether it was handed over since then (recent: its copy must
 * stay).
 *
 * Variants (spin -D...):
 *   LOCKS_MAY_FAIL     any lock call may fail (no locks here, no lock manager, no memory) rather
 *                      than answer; then the property is checked with kills only, no stops (what
 *                      pxgit can promise where lock calls fail)
 *   TOUCH_BEFORE       the copies' times set before the hand-over instead of after it: must fail
 *   RELEASE_BEFORE     the directory's lock released once the copies are staged, before the
 *                      hand-over: must fail
 */

#define NONE  255

/* Names and the files (inodes) they lead to. */
#define NAME_N        0
#define NAME_T(i)     (1 + (i))
#define NAME_W(i, k)  (3 + 2 * (i) + (k))
#define NNAMES        7
#define INO_N0        0            /* the copy under N when the model starts: a day old */
#define INO_T(i)      (1 + (i))
#define INO_W(i, k)   (3 + 2 * (i) + (k))
#define NINO          7

byte nameIno[NNAMES];
bool fresh[NINO];
byte fileEx[NINO];   /* holder + 1 */
byte fileSh[NINO];
byte dirEx;          /* holder + 1 */
byte dirSh;

bool recent[2];      /* the run's link was handed over, and no day has passed since */
byte linkName[2];
byte faults[4];      /* 0, 1: the runs; 2, 3: the cleanups */
bool busy[4];        /* from the start until its last step */
bool sawDay[4];      /* a day passed between two of its steps */

/* A fault at this step, once per process: stopped for a day, or killed. A process that was busy
 * while another was stopped saw that day pass between two of its steps, as if it had been stopped
 * itself (in truth it runs for milliseconds, unless it is stopped too): it is not also killed.
 * Where lock calls may fail, nothing is promised once anybody was stopped: only kills are tried. */
#ifdef LOCKS_MAY_FAIL
#define STOP
#else
#define STOP                                                             \
     :: atomic {                                                         \
          recent[0] = false; recent[1] = false;                          \
          fresh[0] = false; fresh[1] = false; fresh[2] = false; fresh[3] = false; \
          fresh[4] = false; fresh[5] = false; fresh[6] = false;          \
          sawDay[0] = sawDay[0] || busy[0]; sawDay[1] = sawDay[1] || busy[1]; \
          sawDay[2] = sawDay[2] || busy[2]; sawDay[3] = sawDay[3] || busy[3]  \
        }
#endif
#define STEP(me)                                                         \
  if                                                                     \
  :: faults[me] > 0 ->                                                   \
     faults[me]--;                                                       \
     if                                                                  \
     STOP                                                                \
     :: !sawDay[me] -> goto killed                                       \
     fi                                                                  \
  :: skip                                                                \
  fi

#define MUST_STAY(j, x) (recent[j] && linkName[j] == x)

/* A cleanup removes name x: no link naming it may have been handed over within a day. */
inline removeName(x) {
  assert(!MUST_STAY(0, x) && !MUST_STAY(1, x));
  nameIno[x] = NONE
}

/* A run: runGitDiff, with Staging::copy for one side, openUrl and Staging::handedOver. */
proctype Stager(byte i) {
  bool holdsDir = false;
  byte holdsFile = NONE;
  byte name = NONE;
  byte ino;
  byte k = 0;

  /* Staging::copy, first call: takeStagingLock asks for the shared lock without waiting, again
     while a cleanup holds it until its deadline, and takes any other answer at once. */
ask:
  if
  :: atomic { dirEx == 0 -> dirSh++; holdsDir = true }
  :: dirEx != 0 -> if :: goto ask :: skip fi
#ifdef LOCKS_MAY_FAIL
  :: skip
#endif
  fi;

  if
  :: holdsDir ->
     /* Staging::copyUnderLock */
     if
     :: nameIno[NAME_N] != NONE ->
        /* keepIdenticalCopy: the copy there holds the same bytes; futimens, then the name must
           still lead to it (sameFile) */
        ino = nameIno[NAME_N];
        STEP(i);
        fresh[ino] = true;
        if
        :: nameIno[NAME_N] == ino -> goto staged
        :: else -> skip
        fi
     :: skip
     fi;
     /* createNewFile and copyFileContents: the temporary file */
     atomic { nameIno[NAME_T(i)] = INO_T(i); fresh[INO_T(i)] = true };
     STEP(i);
     /* futimens right before renameat */
     fresh[INO_T(i)] = true;
     /* renameat */
     atomic { nameIno[NAME_N] = INO_T(i); nameIno[NAME_T(i)] = NONE };
staged:
     name = NAME_N
  :: else ->
     /* Staging::copyUnderNewName: createNewFile "N-XXXXXX" */
new_name:
     if
     :: k == 2 -> goto done   /* a copy failure, reported; no copy of this run is named */
     :: else -> skip
     fi;
     name = NAME_W(i, k);
     ino = INO_W(i, k);
     atomic { nameIno[name] = ino; fresh[ino] = true };
     STEP(i);
     /* tryLockFileShared on it; held, or gone (sameFile): the next new name */
     if
     :: atomic { fileEx[ino] == 0 -> fileSh[ino]++; holdsFile = ino };
        if
        :: nameIno[name] != ino -> atomic { fileSh[ino]--; holdsFile = NONE }; k++; goto new_name
        :: else -> skip
        fi
     :: fileEx[ino] != 0 -> k++; goto new_name
#ifdef LOCKS_MAY_FAIL
     :: skip
#endif
     fi;
     /* copyFileContents */
     skip
  fi;
  STEP(i);

#ifdef RELEASE_BEFORE
  if :: holdsDir -> atomic { dirSh--; holdsDir = false } :: else -> skip fi;
  STEP(i);
#endif
#ifdef TOUCH_BEFORE
  if
  :: name == NAME_N && nameIno[NAME_N] != NONE -> fresh[nameIno[NAME_N]] = true
  :: name != NAME_N -> fresh[ino] = true
  :: else -> skip
  fi;
  STEP(i);
#endif
  /* openUrl: the link, naming name, is handed over */
  atomic {
    assert(nameIno[name] != NONE);
    recent[i] = true;
    linkName[i] = name
  };
  STEP(i);
#ifndef TOUCH_BEFORE
  /* Staging::handedOver: utimensat of each shared name, futimens of each write-once copy */
  if
  :: name == NAME_N && nameIno[NAME_N] != NONE -> fresh[nameIno[NAME_N]] = true
  :: name != NAME_N -> fresh[ino] = true
  :: else -> skip
  fi;
#endif
done:
killed:
  /* ~Staging, or the end of the process: its locks go */
  atomic {
    if :: holdsDir -> dirSh-- :: else -> skip fi;
    if :: holdsFile != NONE -> fileSh[holdsFile]-- :: else -> skip fi;
    busy[i] = false
  }
}

/* Another git command's cleanup: cleanupOldGitDiffFiles with removeWriteOnceCopy. */
proctype Cleanup(byte me) {
  bool holdsDir = false;
  byte holdsFile = NONE;
  byte x;
  byte ino;

  /* lockFile on a description of its own: exclusive, without waiting; held elsewhere: nothing */
  if
  :: atomic { dirEx == 0 && dirSh == 0 -> dirEx = me + 1; holdsDir = true }
  :: (dirEx != 0 || dirSh != 0) -> goto done
#ifdef LOCKS_MAY_FAIL
  :: skip
#endif
  fi;
  STEP(me);
  /* readdir, then each name in order. A name made after the listing is left for a later cleanup;
     here every name present at its turn is looked at, which only allows more removals. The
     temporary files of runs are named in no link and left out. */
  x = 0;
  do
  :: x == NAME_T(0) || x == NAME_T(1) -> x++
  :: x < NNAMES && x != NAME_T(0) && x != NAME_T(1) ->
     /* fstatat right before the removal: old? (shared names only under the directory's lock) */
     if
     :: nameIno[x] != NONE && !fresh[nameIno[x]] && (holdsDir || x >= 3) ->
        STEP(me);
        if
        :: x >= 3 ->
           /* removeWriteOnceCopy: open, lockFile, fstat again, sameFile, unlinkat */
           ino = nameIno[x];
           if
           :: ino == NONE -> goto next
           :: else -> skip
           fi;
           if
           :: atomic { fileSh[ino] == 0 && fileEx[ino] == 0 -> fileEx[ino] = me + 1; holdsFile = ino }
           :: (fileSh[ino] != 0 || fileEx[ino] != 0) -> goto next
#ifdef LOCKS_MAY_FAIL
           :: skip
#endif
           fi;
           STEP(me);
           if
           :: nameIno[x] == ino && !fresh[ino] ->
              atomic { removeName(x) }
           :: else -> skip
           fi;
           atomic { if :: holdsFile != NONE -> fileEx[holdsFile] = 0; holdsFile = NONE :: else -> skip fi; ino = 0 }
        :: else ->
           /* unlinkat */
           atomic { removeName(x) }
        fi
     :: else -> skip
     fi;
next:
     x++
  :: x >= NNAMES -> break
  od;
done:
killed:
  /* closedir, or the end of the process */
  atomic {
    if :: holdsDir -> dirEx = 0 :: else -> skip fi;
    if :: holdsFile != NONE -> fileEx[holdsFile] = 0 :: else -> skip fi;
    busy[me] = false
  }
}

init {
  byte n;
  atomic {
    n = 0;
    do
    :: n < NNAMES -> nameIno[n] = NONE; n++
    :: else -> break
    od;
    nameIno[NAME_N] = INO_N0;
    /* Busy from the start: one that begins after a day has passed is like one that never saw it,
       but telling them apart costs a step each. */
    n = 0;
    do
    :: n < 4 -> faults[n] = 1; busy[n] = true; n++
    :: else -> break
    od;
    run Stager(0);
    run Stager(1);
    run Cleanup(2);
    run Cleanup(3)
  }
}
