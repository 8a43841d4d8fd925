#pragma once
// The one conversion from the lower layers' UTF-8 strings to the toolkit's strings.
#include <QString>
#include <string_view>

namespace zd {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace zd
