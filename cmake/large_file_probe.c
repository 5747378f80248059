/* Built without large-file support and with a 32-bit time_t on purpose: the
 * import check must find the 32-bit stat, fopen and gettimeofday here. */
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>

__attribute__((visibility("default"))) int nk_large_file_probe(const char* path) {
  struct stat info;
  struct timeval now;
  FILE* file = fopen(path, "r");
  if (file != NULL) fclose(file);
  gettimeofday(&now, NULL);
  return stat(path, &info) == 0 && now.tv_sec > 0;
}
