/* The ceiling for extraction: the plainest loop over minizip that unpacks
 * every entry of an archive into a folder, with no attribute, time or name
 * checks. With --no-write it only inflates, which shows what the reader
 * costs apart from the file system.
 *
 *   minizip_loop [--no-write] ARCHIVE FOLDER
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unzip.h>

static int make_parents(char* path) {
  for (char* p = path + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = 0;
    int rc = mkdir(path, 0755);
    *p = '/';
    if (rc != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

int main(int argc, char** argv) {
  int write_files = 1;
  int arg = 1;
  if (argc > 1 && strcmp(argv[1], "--no-write") == 0) {
    write_files = 0;
    ++arg;
  }
  if (argc - arg != 2) {
    fprintf(stderr, "usage: minizip_loop [--no-write] ARCHIVE FOLDER\n");
    return 2;
  }
  const char* folder = argv[arg + 1];
  unzFile zip = unzOpen(argv[arg]);
  if (!zip) {
    fprintf(stderr, "minizip_loop: cannot open %s\n", argv[arg]);
    return 1;
  }
  static char buffer[1 << 16];
  char name[4096];
  char path[8192];
  int rc = unzGoToFirstFile(zip);
  while (rc == UNZ_OK) {
    unz_file_info info;
    if (unzGetCurrentFileInfo(zip, &info, name, sizeof name, NULL, 0, NULL, 0) != UNZ_OK) return 1;
    snprintf(path, sizeof path, "%s/%s", folder, name);
    size_t length = strlen(name);
    if (length && name[length - 1] == '/') {
      if (write_files && (make_parents(path) != 0)) return 1;
    } else {
      FILE* out = NULL;
      if (write_files) {
        if (make_parents(path) != 0 || !(out = fopen(path, "wb"))) {
          fprintf(stderr, "minizip_loop: cannot create %s\n", path);
          return 1;
        }
      }
      if (unzOpenCurrentFile(zip) != UNZ_OK) return 1;
      int got;
      while ((got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0)
        if (out && fwrite(buffer, 1, (size_t)got, out) != (size_t)got) return 1;
      if (got < 0 || unzCloseCurrentFile(zip) != UNZ_OK) return 1;
      if (out && fclose(out) != 0) return 1;
    }
    rc = unzGoToNextFile(zip);
  }
  unzClose(zip);
  return rc == UNZ_END_OF_LIST_OF_FILE ? 0 : 1;
}
