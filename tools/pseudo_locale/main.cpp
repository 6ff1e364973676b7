// kv_pseudo_locale <en.json> <en-XA.json>: writes the pseudo-locale table made from the
// English one. The output goes through a temporary file, so a failed run leaves the old
// table in place.

#include "tools/pseudo_locale/pseudo_locale.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kv_pseudo_locale <en.json> <en-XA.json>\n";
    return 2;
  }
  const std::filesystem::path in = argv[1];
  const std::filesystem::path out = argv[2];
  try {
    std::ifstream file(in, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + in.string());
    std::ostringstream text;
    text << file.rdbuf();
    const std::string result = pseudo_locale::generate_file(text.str());

    std::filesystem::path tmp = out;
    tmp += ".tmp";
    {
      std::ofstream dest(tmp, std::ios::binary | std::ios::trunc);
      if (!dest) throw std::runtime_error("cannot write " + tmp.string());
      dest << result;
      dest.flush();
      if (!dest) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, out);
  } catch (const std::exception& e) {
    std::cerr << "kv_pseudo_locale: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
