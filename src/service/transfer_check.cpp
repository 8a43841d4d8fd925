/*
 * Works out, for both ends of an upload, whether it is hashed and where in the file it starts. The
 * sender derives an id from the file with source_version, asks with ask_upload_offer how much the
 * receiver holds, and puts the result into a header with resume_header_value. The receiver reads
 * that header back through UploadCheck::of and parse_resume_header. abandon_upload sends the same
 * offer with a flag that gives the kept bytes up. The functions share no state; they must agree on
 * the id and the header format.
 */
#include "service/transfer_check.h"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/json_text.h"
#include "service/http_server.h"
#include "service/runtime.h"
#include "storage/files.h"
#include "storage/partial_parts.h"

namespace zd {
namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// Takes plain digits that fill the whole text, so the result is not negative. "12x" fails because
// parsing stops before the end, and a number too big for 64 bits fails through the error code. The
// sign test is needed for "-", which from_chars would accept.
std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Uppercase digits are refused, so one id has one spelling. The length is the one source_version
// cuts.
bool is_transfer_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string resume_header_value(const ResumeFields& f) {
  return "id=" + f.transfer_id + "; offset=" + std::to_string(f.offset) + "; size=" + std::to_string(f.size) +
         "; modified=" + std::to_string(f.modified);
}

// Fields may come in any order, but each exactly once, and an unknown key fails the whole value.
// Spaces are allowed around an item, not around its "=". A closing ";" does no harm, since the
// rest is then empty and the loop ends.
std::optional<ResumeFields> parse_resume_header(std::string_view value) {
  ResumeFields fields;
  bool id = false, offset = false, size = false, modified = false;
  while (!value.empty()) {
    const auto end = value.find(';');
    const std::string item = trimmed(value.substr(0, end));
    // Without a further ";" the item was the whole rest, so the value is emptied to end the loop.
    value = end == std::string_view::npos ? std::string_view() : value.substr(end + 1);
    const auto equals = item.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = item.substr(0, equals);
    const std::string text = item.substr(equals + 1);
    // Points at the flag of the field just read, so that the duplicate test after the branches
    // serves all four.
    bool* seen = nullptr;
    if (key == "id") {
      if (!is_transfer_id(text)) return std::nullopt;
      fields.transfer_id = text;
      seen = &id;
    } else {
      const auto number = decimal(text);
      if (!number) return std::nullopt;
      if (key == "offset")
        fields.offset = *number, seen = &offset;
      else if (key == "size")
        fields.size = *number, seen = &size;
      else if (key == "modified")
        fields.modified = *number, seen = &modified;
      else
        return std::nullopt;
    }
    if (*seen) return std::nullopt;
    *seen = true;
  }
  // An empty header value skips the loop and is refused here.
  if (!id || !offset || !size || !modified) return std::nullopt;
  // An offset equal to the size is allowed: all bytes are held and just the hash is left to send.
  // With size=9, offset=9 passes and offset=10 does not.
  if (fields.size > MAX_FILE_BYTES || fields.offset > fields.size) return std::nullopt;
  return fields;
}

// With neither header the result stays at its defaults, an ordinary upload. The hash header is
// read first because the resume branch depends on its outcome.
UploadCheck UploadCheck::of(const Exchange& exchange) {
  UploadCheck check;
  if (const auto digest = exchange.header(SHA256_HEADER)) {
    // Throwing is needed here: the receiver cannot tell what an unknown method adds to the body.
    if (trimmed(*digest) != SHA256_APPENDED) throw std::runtime_error("Unbekanntes Prüfverfahren.");
    check.sha256 = true;
  }
  if (const auto resume = exchange.header(RESUME_HEADER)) {
    check.resume = parse_resume_header(*resume);
    // The whole file is checked at the end: without its hash, bytes kept from before could be anything.
    if (!check.resume || !check.sha256) throw std::runtime_error("Ungültige Angaben zur Fortsetzung.");
  }
  return check;
}

std::string digest_mismatch_message(std::string_view name) {
  return "Prüfsumme stimmt nicht: " + std::string(name) + " kam beschädigt an und wurde verworfen.";
}

std::string unchecked_upload_message(std::string_view name) {
  return "Das Gerät hat die Prüfsumme von " + std::string(name) + " nicht bestätigt. Bitte erneut senden.";
}

// Does not fail when the file's time cannot be read: ticks and modified stay 0, and the id then
// rests on path and size.
SourceVersion source_version(const fs::path& path, std::int64_t size) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  std::int64_t ticks = 0, modified = 0;
  if (!ec) {
    // The raw clock count goes into the id, as the milliseconds sent along would hide two changes
    // within the same millisecond.
    ticks = static_cast<std::int64_t>(written.time_since_epoch().count());
    const auto system = std::chrono::file_clock::to_sys(written);
    modified = std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
  }
  fs::path absolute = fs::absolute(path, ec);
  // The path as given is the fallback; an id made from a relative path depends on how the caller
  // wrote it.
  if (ec) absolute = path;
  // Path, size and the exact modification time: a file that changed gets another id and never goes on from
  // the bytes of its old version.
  const std::string text = path_to_utf8(absolute) + "\n" + std::to_string(size) + "\n" + std::to_string(ticks);
  Sha256 hash;
  hash.update(text.data(), text.size());
  // Half of the 64 hex digits, 128 bits, is kept; is_transfer_id expects exactly these 32.
  return {Sha256::hex(hash.finish()).substr(0, 32), modified};
}

namespace {

HttpAnswer post_offer(const std::string& ip, std::uint16_t port, const HeaderList& auth, const std::string& name,
                      std::int64_t size, const SourceVersion& version, bool abandon, const TlsPeer* tls) {
  nlohmann::ordered_json offer = {
      {"transferId", version.transfer_id}, {"name", name}, {"size", size}, {"modified", version.modified}};
  if (abandon) offer["abandon"] = true;
  // dump throws if the name is not valid UTF-8. ask_upload_offer passes that on, abandon_upload
  // swallows it.
  const std::string body = offer.dump();
  HeaderList headers = {{"Content-Type", "application/json; charset=utf-8"},
                        {"Content-Length", std::to_string(body.size())}};
  headers.insert(headers.end(), auth.begin(), auth.end());
  headers.emplace_back("Connection", "close");
  return http_request(ip, port, "POST", UPLOAD_OFFER_PATH, headers, body, UPLOAD_OFFER_TIMEOUT, tls);
}

}  // namespace

void abandon_upload(Runtime& runtime, const SeenDevice& device, const std::string& path) {
  try {
    const std::optional<Peer> peer = runtime.config->peer(device.device_id);
    // Without a pairing, the matching role or a known address there is no one to tell.
    if (!peer || peer->role != ROLE || peer->ip.empty()) return;
    const fs::path file_path = path_from_utf8(path);
    std::error_code ec;
    // The file must still be there, because the id is rebuilt from its present size and time. A
    // file changed since the attempt gives another id than the one sent then.
    const auto size = fs::file_size(file_path, ec);
    if (ec) return;
    const std::string own_id = runtime.config->identity().device_id;
    const HeaderList auth = {{"X-ZD-Device-ID", own_id},
                             {"X-ZD-Token", peer->token},
                             {"X-ZD-Port", std::to_string(announced_port(runtime.options))}};
    const auto bytes = static_cast<std::int64_t>(size);
    if (bytes < MIN_RESUMABLE_BYTES) return;  // such files are never kept: nothing to drop
    // Kept in a local so that the pointer passed to post_offer stays valid during the request.
    const std::optional<TlsPeer> tls = runtime.trust().tls_peer(peer->device_id, peer->name);
    // The port stored for the peer wins; 0 means none is stored, and the one from the seen device
    // is used.
    post_offer(peer->ip, checked_port(peer->port == 0 ? device.port : peer->port), auth,
               path_to_utf8(file_path.filename()), bytes, source_version(file_path, bytes), true,
               tls ? &*tls : nullptr);
  } catch (const std::exception&) {
    // Not reachable now: the receiver drops the part after a day.
  }
}

// Nothing and 0 differ: 0 means the receiver takes verified uploads but holds no bytes, nothing
// means it did not answer in this form. Connection errors from the request pass through as
// exceptions.
std::optional<std::int64_t> ask_upload_offer(const std::string& ip, std::uint16_t port, const HeaderList& auth,
                                             const std::string& name, std::int64_t size, const SourceVersion& version,
                                             const TlsPeer* tls) {
  const HttpAnswer answer = post_offer(ip, port, auth, name, size, version, false, tls);
  if (answer.status != 200) return std::nullopt;
  // With exceptions off, broken JSON yields a discarded value, which the is_object test below
  // refuses.
  const auto data = nlohmann::ordered_json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  // A missing "ok" becomes null, which is not equal to true; neither is the number 1.
  if (!data.is_object() || data.value("ok", nlohmann::ordered_json()) != true) return std::nullopt;
  const auto have = data.find("have");
  if (have == data.end() || !have->is_number_integer()) return std::nullopt;
  const auto bytes = have->get<std::int64_t>();
  // The count comes from the other side and becomes a file offset, so it must lie within the file.
  // An unsigned number above the 64-bit signed range turns negative in the conversion and is
  // refused here too.
  if (bytes < 0 || bytes > size) return std::nullopt;
  return bytes;
}

}  // namespace zd
