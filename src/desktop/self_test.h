#pragma once
namespace zd {
// 0 ok; 2 a folder is missing; 3 a built-in check failed; 4 a failure on the way.
int self_test();
}  // namespace zd
