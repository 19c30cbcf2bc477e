// Test helper, preloaded into a child process (LD_PRELOAD): every listing of
// a folder whose last path component is $TESSARINE_TEST_UNREADABLE_FOLDER
// meets one entry that cannot be read (its first readdir fails with EIO)
// before it goes on normally. Listings are recognised when they are opened
// (opendir, fdopendir).
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static DIR* marked[64];
static int marked_count;

static void mark_if_wanted(DIR* listing, const char* path) {
  const char* wanted = getenv("TESSARINE_TEST_UNREADABLE_FOLDER");
  if (listing == NULL || wanted == NULL || marked_count == 64) return;
  size_t length = strlen(path);
  while (length > 1 && path[length - 1] == '/') --length;
  size_t start = length;
  while (start > 0 && path[start - 1] != '/') --start;
  if (length - start == strlen(wanted) && strncmp(path + start, wanted, length - start) == 0) {
    marked[marked_count++] = listing;
  }
}

DIR* opendir(const char* name) {
  DIR* (*real)(const char*) = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
  DIR* listing = real(name);
  mark_if_wanted(listing, name);
  return listing;
}

DIR* fdopendir(int fd) {
  DIR* (*real)(int) = (DIR * (*)(int)) dlsym(RTLD_NEXT, "fdopendir");
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  DIR* listing = real(fd);
  if (n > 0) {
    path[n] = '\0';
    mark_if_wanted(listing, path);
  }
  return listing;
}

static int take_mark(DIR* listing) {
  for (int i = 0; i < marked_count; ++i) {
    if (marked[i] == listing) {
      marked[i] = marked[--marked_count];
      return 1;
    }
  }
  return 0;
}

// The next entry through the C library's `symbol`, or the one failure.
static void* next_entry(DIR* listing, const char* symbol) {
  void* (*real)(DIR*) = (void* (*)(DIR*))dlsym(RTLD_NEXT, symbol);
  if (take_mark(listing)) {
    errno = EIO;
    return NULL;
  }
  return real(listing);
}

struct dirent* readdir(DIR* listing) { return next_entry(listing, "readdir"); }

struct dirent64* readdir64(DIR* listing) { return next_entry(listing, "readdir64"); }
