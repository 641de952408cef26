// pullkit_download URL FILE: copies an HTTP answer into a file through pullKit, piece by piece,
// as the update pass does; the benchmark's counterpart of "curl -o FILE URL".
#include <cstdio>
#include <memory>
#include <vector>

#include "pullkit/pullkit.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pullkit_download URL FILE\n");
    return 2;
  }
  try {
    std::unique_ptr<pullkit::SourceStream> in = pullkit::pullKit(argv[1]);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(argv[2], "wb"), &std::fclose);
    if (!out) {
      std::perror(argv[2]);
      return 1;
    }
    std::vector<char> buffer(256 * 1024);
    while (std::size_t n = in->read(buffer.data(), buffer.size())) {
      if (std::fwrite(buffer.data(), 1, n, out.get()) != n) {
        std::perror(argv[2]);
        return 1;
      }
    }
    in->close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
