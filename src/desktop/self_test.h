#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zd {

// 0 ok; 2 a folder is missing; 3 a built-in check failed; 4 a failure on the way. Builds no window, reads no
// settings file, takes no guard and opens no connection; the two folders it creates stay.
int self_test();

// The pieces the self-test checks, replaceable so that each outcome can be provoked.
struct SelfTestParts {
  std::function<std::filesystem::path()> settings_folder;
  std::function<std::filesystem::path()> receive_folder;
  std::function<std::string(std::string_view)> clean_name;
  int protocol;
};
SelfTestParts default_self_test_parts();
int self_test(const SelfTestParts& parts);

}  // namespace zd
