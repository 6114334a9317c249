/* A stand-in for popc and pop-objdump that costs almost nothing to start (a static program without
 * the C++ runtime), for tests that compile many thousands of times. Called as pop-objdump,
 * "extract" prints the object named by QUICK_SDK_OBJECT and then the graph program's bytes, so
 * that the object tells what it was compiled from, and "metadata" prints a JSON document. Called
 * by any other name it is popc: it copies the source (the argument before "-o") to the graph
 * program (the argument after it). */

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int copy(const char* from, int to) {
  int in = open(from, O_RDONLY);
  if (in < 0) return 1;
  char buffer[65536];
  ssize_t got;
  while ((got = read(in, buffer, sizeof buffer)) > 0) {
    if (write(to, buffer, (size_t)got) != got) return 1;
  }
  close(in);
  return got < 0;
}

int main(int argc, char** argv) {
  const char* name = strrchr(argv[0], '/');
  name = name != NULL ? name + 1 : argv[0];
  if (strcmp(name, "pop-objdump") == 0) {
    if (argc != 4) return 2;
    if (strcmp(argv[1], "metadata") == 0) return write(1, "{}\n", 3) != 3;
    const char* object = getenv("QUICK_SDK_OBJECT");
    return object == NULL || copy(object, 1) || copy(argv[3], 1);
  }
  const char* source = NULL;
  const char* output = NULL;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-o") == 0) {
      source = argv[i - 1];
      output = argv[i + 1];
    }
  }
  if (source == NULL || output == NULL) return 2;
  int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  return out < 0 || copy(source, out) || close(out) != 0;
}
