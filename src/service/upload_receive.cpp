// The receiving routes of uploads: POST /upload/offer (what is kept of a file) and POST /upload (its checks, where
// the file goes, and its publishing once complete; the body itself: upload_body.h).
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "common/json_text.h"
#include "common/labels.h"
#include "common/sha256.h"
#include "common/system_text.h"
#include "service/handler.h"
#include "service/link_watch.h"
#include "service/runtime.h"
#include "service/transfer_check.h"
#include "service/upload.h"
#include "service/upload_body.h"
#include "storage/files.h"
#include "storage/incoming_file.h"
#include "storage/partial_parts.h"

namespace zd {

// Posts IncomingFailed when it goes before received() was called, with the cause when one was given.
class IncomingEnd {
 public:
  IncomingEnd(EventChannel& events, std::string sender, std::string file_name)
      : events_(events), sender_(std::move(sender)), file_name_(std::move(file_name)) {}
  IncomingEnd(const IncomingEnd&) = delete;
  IncomingEnd& operator=(const IncomingEnd&) = delete;
  ~IncomingEnd() {
    if (received_) return;
    try {
      events_.post(ev::IncomingFailed{sender_, file_name_, cause_, resent_});
    } catch (...) {
      // Out of memory while unwinding: the display stays, the failure itself still reaches the sender.
    }
  }
  void received() { received_ = true; }
  void failed(std::string cause) { cause_ = std::move(cause); }
  // The sender sends the file again at once: no failure the user needs to hear of.
  void resent() { resent_ = true; }

 private:
  EventChannel& events_;
  std::string sender_, file_name_, cause_;
  bool received_ = false, resent_ = false;
};

void Handler::handle_upload(const Peer& peer) {
  const BodyFraming framing = body_framing(ex_);
  const bool chunked = framing.chunked;
  std::int64_t length = framing.length.value_or(-1);
  const UploadCheck check = UploadCheck::of(ex_);
  if (length < 0 && !chunked) return send_error(411, "Dateigröße fehlt.");
  if (length > MAX_FILE_BYTES + (check.sha256 ? std::int64_t{DIGEST_BYTES} : 0))
    return send_error(413, std::string(TOO_LARGE));
  if (check.sha256 && (chunked || length < std::int64_t{DIGEST_BYTES}))
    throw std::runtime_error("Ungültige Angaben zur Prüfsumme.");
  // An unasked upload meant for another instance of this program (or for a program that was here before): the
  // sender asks first, before any byte of it is taken.
  if (const auto meant_for = ex_.header(RECEIVER_HEADER); meant_for && *meant_for != rt_->instance_id())
    return send_error(ASK_FIRST_STATUS, "Bitte zuerst anfragen.");

  // Set once IncomingStart went out; it ends the receiver's display with the cause that the sender hears too.
  std::optional<IncomingEnd> incoming;
  try {
    receive_body(peer, chunked, length, check, incoming);
  } catch (const std::system_error& failure) {
    // The system's text alone (in German where the cause is known): its what() may carry local paths, which are
    // no business of the sender's.
    const std::string cause = receive_failure_text(failure.code());
    if (incoming) incoming->failed(cause);
    throw std::runtime_error(cause);
  } catch (const ConnectionLost&) {
    // Said in the user's terms: who went, and whether the kept part lets the next send go on from here.
    std::string cause = "Verbindung zu " + peer.name + " unterbrochen.";
    if (check.resume) cause += " Die Übertragung wird beim nächsten Senden fortgesetzt.";
    if (incoming) incoming->failed(cause);
    throw;
  } catch (const std::exception& failure) {
    if (incoming) incoming->failed(failure.what());
    throw;
  }
}

namespace {

// The name the sender gave, as the header carries it (not yet made safe).
std::string sent_name(const Exchange& exchange) {
  return decode_file_name_header(exchange.header("X-ZD-File-Name").value_or("Datei"));
}

// The kept part that a resumed upload goes on from; nothing when it is gone (or for an upload that keeps none).
std::unique_ptr<ResumablePart> open_part(const Runtime& runtime, const std::filesystem::path& folder, const Peer& peer,
                                         const std::string& raw_name, const UploadCheck& check) {
  if (!check.resume) return nullptr;
  const ResumeFields& r = *check.resume;
  // Known by the name without the time, which a second attempt of a name that cleans up to nothing gets too.
  return ResumablePart::open(folder,
                             {peer.device_id, r.transfer_id, stable_safe_filename(raw_name), r.size, r.modified},
                             r.offset, runtime.clock->wall());
}

// Reads the hash that follows a verified body and compares it with the file's.
bool digest_matches(BodyReader& body, UploadSink& sink) {
  Sha256Digest sent{};
  if (body.read_small(reinterpret_cast<char*>(sent.data()), sent.size()) != sent.size())
    throw std::runtime_error(std::string(PREMATURE));
  return sink.finish_hash() == std::optional<Sha256Digest>(sent);
}

// The complete file under its final name, noted among the received files and announced; the answer to the sender.
json publish_received(Runtime& runtime, const Peer& peer, const std::filesystem::path& folder, const std::string& name,
                      IncomingFile& file, ResumablePart* part, std::int64_t received, const UploadCheck& check) {
  const std::filesystem::path destination = part ? part->publish(name) : file.publish(name);
  ReceivedItem item;
  try {
    item = runtime.config->add_received_file(destination, received, peer.name, check.sha256);
  } catch (const std::system_error& failure) {
    // The sender hears of a failure and will send again: the file must not stay as well. The settings' disk
    // need not be the receive folder's.
    file.withdraw();
    throw std::runtime_error(system_error_text(failure.code()));
  } catch (...) {
    file.withdraw();
    throw;
  }
  const std::string final_name = path_to_utf8(destination.filename());
  runtime.events->post(ev::ReceivedFile{item});
  runtime.events->post(ev::Log{"Empfangen von " + peer.name + ": " + final_name + " (" + human_size(received) +
                               ") \u2192 " + path_to_utf8(folder) + (check.sha256 ? " \u00b7 SHA-256 geprüft" : "")});
  json answer = {{"ok", true}, {"name", final_name}, {"destination", path_to_utf8(destination)}};
  // Tells a desktop sender that the hash was checked, so that its next small files need not ask first.
  if (check.sha256) {
    answer["verified"] = true;
    answer["instance"] = runtime.instance_id();
  }
  return answer;
}

}  // namespace

void Handler::receive_body(const Peer& peer, bool chunked, std::int64_t length, const UploadCheck& check,
                           std::optional<IncomingEnd>& incoming) {
  const std::string raw_name = sent_name(ex_);
  const std::string name = safe_filename(raw_name, *rt_->clock);
  const std::filesystem::path folder = receive_dir();
  // A desktop's verified upload: its hash follows the file's bytes, which may go on from a kept part.
  const std::int64_t offset = check.resume ? check.resume->offset : 0;
  if (check.sha256) length -= std::int64_t{DIGEST_BYTES};
  if (check.resume && offset + length != check.resume->size)
    throw std::runtime_error("Ungültige Angaben zur Fortsetzung.");
  const std::unique_ptr<ResumablePart> part = open_part(*rt_, folder, peer, raw_name, check);
  if (check.resume && !part && offset > 0)
    return send_error(409, "Der schon empfangene Teil der Datei ist nicht mehr da.");
  rt_->events->post(ev::IncomingStart{peer.name, name, offset + length});
  // Whatever ends the upload from here without a received file ends the receiver's display of it too.
  IncomingEnd& incoming_end = incoming.emplace(*rt_->events, peer.name, name);

  // Written under a temporary name; the final one is chosen when the body is complete. Any failure from here on
  // leaves through IncomingFile's destructor, which removes the partial file.
  std::optional<IncomingFile> fresh;
  IncomingFile& file = part ? part->file() : fresh.emplace(folder);
  // The hash is taken from the file as written, on a thread of its own that follows the writer: the body may
  // still go by the zero-copy path, and kept bytes are checked as they are on disk.
  std::unique_ptr<FileHasher> hash;
  if (check.sha256) hash = std::make_unique<FileHasher>(part ? part->data_path() : file.temporary_path(), offset);
  UploadSink sink(file, part.get(), std::move(hash), *rt_->events, *rt_->clock, name, offset,
                  chunked ? -1 : offset + length);
  BodyReader body(ex_);
  if (chunked) {
    read_chunked_body(ex_, body, sink);
  } else {
    read_declared_body(ex_, body, sink, offset + length);
    if (check.sha256 && !digest_matches(body, sink)) {
      if (part) sink.drop_part();
      // The kept bytes are not the sender's (changed on disk here, or a source that changed within the
      // resolution of its modification time there): they go, and the sender starts over at once.
      if (offset > 0) {
        incoming_end.resent();
        return send_error(409, digest_mismatch_message(name));
      }
      throw std::runtime_error(digest_mismatch_message(name));
    }
  }
  const json answer = publish_received(*rt_, peer, folder, name, file, part.get(), sink.received(), check);
  incoming_end.received();
  send_json(200, answer);
}

// What is kept of a file that the sender would resume, or its abandonment.
void Handler::handle_upload_offer(const Peer& peer) {
  const auto body = read_json(ex_, 65536);
  const json* id = find_key(body, "transferId");
  const json* name = find_key(body, "name");
  const json* size = find_key(body, "size");
  const json* modified = find_key(body, "modified");
  if (id == nullptr || !id->is_string() || !is_transfer_id(id->get<std::string>()) || name == nullptr ||
      !name->is_string() || size == nullptr || !size->is_number_integer() || modified == nullptr ||
      !modified->is_number_integer())
    throw std::runtime_error("Ungültige Angaben zur Fortsetzung.");
  const PartIdentity identity{peer.device_id, id->get<std::string>(), stable_safe_filename(name->get<std::string>()),
                              size->get<std::int64_t>(), modified->get<std::int64_t>()};
  if (identity.size < 0 || identity.size > MAX_FILE_BYTES) throw std::runtime_error("Datei ist größer als 20 GiB.");
  const json* abandon = find_key(body, "abandon");
  std::int64_t have = 0;
  try {
    if (abandon != nullptr && *abandon == true)
      drop_kept_part(receive_dir(), identity);
    else
      have = kept_part_bytes(receive_dir(), identity, rt_->clock->wall());
  } catch (const std::system_error&) {
    // No part can be read: the upload starts at zero and reports the folder's trouble itself.
  }
  send_json(200, {{"ok", true}, {"have", have}});
}

}  // namespace zd
