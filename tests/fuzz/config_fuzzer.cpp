// Any config.json text loads without a crash, and what the store then writes loads back to the same text.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.h"

namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const struct Folder {
    std::filesystem::path path = zd::fuzz::make_temp_dir("zd-fuzz-config");
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } temp;
  const std::filesystem::path& folder = temp.path;
  static const auto clock = zd::system_clock();
  {
    std::ofstream out(folder / "config.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    zd::ConfigStore first(folder, clock);
    const std::string text = first.serialize();
    first.save();
    if (read_whole(folder / "config.json") != text) zd::fuzz::fail("save() wrote other bytes than serialize()");
    zd::ConfigStore second(folder, clock);
    if (second.serialize() != text)
      zd::fuzz::fail("what was written loads back differently:\n" + text + "\n---\n" + second.serialize());
  } catch (const std::system_error&) {
    // The folder itself failing is not the input's doing.
  }
  return 0;
}
