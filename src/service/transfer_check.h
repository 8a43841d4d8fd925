#pragma once
// Verified and resumed uploads between two Zephyrdrop desktops. Nothing here is ever sent to or expected
// from another kind of peer: a sender asks with POST /upload/offer first, and only a receiver that answers
// it gets the two upload headers below; every other upload is today's.
//
//   POST /upload/offer   JSON {"transferId", "name", "size", "modified"}  ->  {"ok": true, "have": N}
//                        with "abandon": true as well: the receiver drops what it kept, and "have" is 0
//   X-ZD-SHA256: appended
//       the body is the file's bytes followed by the 32 raw bytes of the SHA-256 of the whole file;
//       Content-Length counts both. The receiver's 200 answer then carries "verified": true and "instance",
//       the receiving Runtime's random id. A sender that had such an answer from the same address within
//       CHECKED_RECEIVER_KEEP sends files smaller than MIN_RESUMABLE_BYTES verified without asking the offer
//       first, with that id in X-ZD-Receiver.
//   X-ZD-Receiver: <instance id>
//       only on such an unasked upload. A receiver whose own id differs (it was restarted, or another program
//       answers there now) answers 412 before it reads the body; the sender then asks the offer and goes on.
//   X-ZD-Resume: id=<transferId>; offset=<N>; size=<file size>; modified=<ms>
//       the body's bytes start at byte N of the file (0 for a fresh start); the receiver keeps them for a
//       later attempt when the upload is cut. Only together with X-ZD-SHA256. Status 409: the receiver does
//       not hold those bytes (any more), or they failed the hash; the sender sends again from offset 0.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "service/http_client.h"

namespace zd {

class Exchange;
class Runtime;
struct SeenDevice;

inline constexpr std::string_view UPLOAD_OFFER_PATH = "/upload/offer";
inline constexpr std::string_view SHA256_HEADER = "X-ZD-SHA256";
inline constexpr std::string_view SHA256_APPENDED = "appended";
inline constexpr std::string_view RESUME_HEADER = "X-ZD-Resume";
inline constexpr std::string_view RECEIVER_HEADER = "X-ZD-Receiver";
// The answer to an unasked upload meant for another receiver instance: ask the offer first.
inline constexpr unsigned ASK_FIRST_STATUS = 412;
inline constexpr std::size_t DIGEST_BYTES = 32;
// The sender's choice: smaller files go verified but without X-ZD-Resume (sent whole again when cut).
inline constexpr std::int64_t MIN_RESUMABLE_BYTES = 4 * 1048576;
// How long a confirmed verified upload lets small files skip the offer.
inline constexpr double CHECKED_RECEIVER_KEEP = 30.0;
// Longer than the receiver waits for an earlier attempt to let go of the part (20 s).
inline constexpr double UPLOAD_OFFER_TIMEOUT = 25.0;

struct ResumeFields {
  std::string transfer_id;
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  bool operator==(const ResumeFields&) const = default;
};

// What a desktop sender added to an upload; empty for every other sender.
struct UploadCheck {
  bool sha256 = false;
  std::optional<ResumeFields> resume;
  // From the request's headers; a value this program does not know fails with a message.
  static UploadCheck of(const Exchange& exchange);
};

std::string resume_header_value(const ResumeFields& fields);
// Nothing when the value is not one that resume_header_value makes.
std::optional<ResumeFields> parse_resume_header(std::string_view value);
bool is_transfer_id(std::string_view text);

// The sender's side of one file version: an id that stays the same while the file does (path, size and
// modification time), so that sending it again after a quit finds the part the receiver kept.
struct SourceVersion {
  std::string transfer_id;
  std::int64_t modified = 0;  // ms since the epoch
};
SourceVersion source_version(const std::filesystem::path& path, std::int64_t size);

// Asks a desktop whether it takes verified uploads and how many bytes of this version it holds. Nothing
// when it does not answer the question (an older program): it gets today's upload. Fails with the client's
// message when it cannot be reached.
std::optional<std::int64_t> ask_upload_offer(const std::string& ip, std::uint16_t port, const HeaderList& auth,
                                             const std::string& name, std::int64_t size, const SourceVersion& version,
                                             const TlsPeer* tls = nullptr);

// Tells the receiver that this file version will not be sent again: it drops what it kept of it. For a send
// list entry that failed and is removed. Failures are ignored; the receiver drops the part after a day anyway.
void abandon_upload(Runtime& runtime, const SeenDevice& device, const std::string& path);

// The failure text of a digest that does not match.
std::string digest_mismatch_message(std::string_view name);
// The failure text of a verified upload sent without asking first whose answer does not say it was checked.
std::string unchecked_upload_message(std::string_view name);

}  // namespace zd
