/*
 * Runs a few quick checks on the parts it is given, real or substituted, and reports the first
 * failing check as a number.
 */
#include "desktop/self_test.h"

#include <exception>

#include "common/constants.h"
#include "storage/files.h"

namespace zd {

SelfTestParts default_self_test_parts() {
  return SelfTestParts{
      [] { return app_data_dir(); },
      [] { return receive_dir(); },
      [](std::string_view raw) { return safe_filename(raw); },
      PROTOCOL,
  };
}

int self_test() { return self_test(default_self_test_parts()); }

int self_test(const SelfTestParts& parts) {
  try {
    const auto settings = parts.settings_folder();
    const auto received = parts.receive_folder();
    if (!std::filesystem::exists(settings) || !std::filesystem::exists(received)) return 2;
    // Only the part after the slash survives, and the question mark becomes an underscore.
    if (parts.protocol != 5 || parts.clean_name("a/b?.txt") != "b_.txt") return 3;
    return 0;
  } catch (...) {
    return 4;
  }
}

}  // namespace zd
