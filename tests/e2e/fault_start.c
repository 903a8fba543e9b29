/* Preloaded beside libfiu's POSIX preload by test_faults.py: arms the failure points in
 * FG_FAULTS (libfiu remote control commands, one a line) as main starts, and disarms them when
 * it returns. Static initialisation runs before main, in every C++ program, with no way to
 * report a failure but to abort; failing its allocations would test the C++ runtime, not the
 * program. FIU_PRNG_SEED, read by fiu_init, makes the random choices repeatable. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fiu-control.h>
#include <fiu.h>

typedef int (*main_fn)(int, char **, char **);
typedef int (*start_fn)(main_fn, int, char **, void (*)(void), void (*)(void), void (*)(void),
                        void *);

static main_fn real_main;

/* The names armed, kept from before arming: disarming must not allocate. */
static char names[32][128];
static int armed;

/* Applies each line of spec, a libfiu control command, and keeps the name it arms. */
static void arm(const char *spec) {
  char *copy = strdup(spec);
  if (copy == NULL) abort();
  for (char *save = NULL, *line = strtok_r(copy, "\n", &save); line != NULL && armed < 32;
       line = strtok_r(NULL, "\n", &save)) {
    const char *name = strstr(line, "name=");
    if (name == NULL) continue;
    name += 5;
    snprintf(names[armed++], sizeof names[0], "%.*s", (int)strcspn(name, ","), name);
    char *err = NULL;
    if (fiu_rc_string(line, &err) != 0) {
      fprintf(stderr, "fault_start: %s: %s\n", line, err != NULL ? err : "refused");
      abort();
    }
  }
  free(copy);
}

static int armed_main(int argc, char **argv, char **envp) {
  const char *spec = getenv("FG_FAULTS");
  if (spec == NULL) return real_main(argc, argv, envp);
  fiu_init(0);
  arm(spec);
  int rc = real_main(argc, argv, envp);
  for (int i = 0; i < armed; ++i) fiu_disable(names[i]);
  return rc;
}

int __libc_start_main(main_fn main, int argc, char **argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void *stack_end) {
  start_fn real = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
  real_main = main;
  return real(armed_main, argc, argv, init, fini, rtld_fini, stack_end);
}
