// The X-ZD-File-Name header -> the stored name: always one entry right inside the receive folder, valid
// UTF-8, and within the file system's limit of 255 bytes per name.
#include <cstdint>
#include <fstream>
#include <string>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "service/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& svc = zd::fuzz::service();
  const std::string header(reinterpret_cast<const char*>(data), size);
  const std::string name = zd::safe_filename(zd::decode_file_name_header(header), *svc.clock);
  if (name.empty()) zd::fuzz::fail("empty stored name");
  if (name.size() > 255) zd::fuzz::fail("stored name of " + std::to_string(name.size()) + " bytes");
  if (!zd::is_valid_utf8(name)) zd::fuzz::fail("stored name is not valid UTF-8");
  const std::filesystem::path path = zd::unique_path(svc.folder, name);
  if (path.parent_path() != svc.folder || path.filename() == "." || path.filename() == "..")
    zd::fuzz::fail("stored name leaves the folder: " + path.string());
  if (path.filename().string().size() > 255) zd::fuzz::fail("unique name over 255 bytes");
  // The file system agrees: the name can be created, and it is the only entry in the folder.
  {
    std::ofstream create(path, std::ios::binary);
    if (!create) zd::fuzz::fail("cannot create " + path.string());
  }
  if (svc.files_in_folder() != 1) zd::fuzz::fail("the name made more or other entries than one file");
  svc.clear_folder();
  return 0;
}
