// Replaces its own file the way a package upgrade does (a new file renamed over the old one),
// then prints what it takes for its own path.
#include <cstdio>
#include <filesystem>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::filesystem::path self = argv[1];
  std::filesystem::path fresh = self;
  fresh += ".new";
  std::filesystem::copy_file(self, fresh);
  std::filesystem::rename(fresh, self);
  std::printf("%s", plat::current_executable().c_str());
  return 0;
}
