// The control route and the commands behind it: the secret file, the checks that keep other users and web
// pages out, the choice of the target device and the checks of a send before anything goes out.
#include "service/control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "service/control_secret.h"
#include "service_node.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zd {
namespace {

namespace fs = std::filesystem;
using test::FakeExchange;
using test::Node;

// ---- the secret file ----

TEST(ControlSecret, IsMadeOnceAsPrivateHexAndThenKept) {
  test::TempDir dir;
  // The test never creates this folder, so the first call has to make the folder as well as the
  // file.
  const fs::path folder = dir.path() / "settings";
  const std::string first = load_or_create_control_secret(folder);
  // 64 lower-case hex digits carry 32 bytes, at four bits each.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second call must read the stored secret back, not draw a new one. The check after it
  // compares the raw file content, so the file holds the digits alone, without a final newline.
  EXPECT_EQ(load_or_create_control_secret(folder), first);
  EXPECT_EQ(test::read_file(folder / CONTROL_SECRET_FILE), first);
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat((folder / CONTROL_SECRET_FILE).c_str(), &info), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  // No temporary file is left behind.
  EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{CONTROL_SECRET_FILE});
}

// Eight threads stand in for separate processes that start on an empty folder. Whoever loses the
// race has to return the winner's secret, otherwise two programs of one user could not verify each
// other's signatures.
TEST(ControlSecret, ProcessesThatMakeItAtOnceAgreeOnOne) {
  test::TempDir dir;
  // The vector has its full size before the threads start, so each thread writes an element of its
  // own and no lock is needed. Growing it later would move the elements under the running threads.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = load_or_create_control_secret(dir.path()); });
  for (auto& thread : threads) thread.join();
  // The set folds equal secrets together: eight equal results leave size 1, and one deviating
  // thread would make it 2.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
}

// Whatever already lies at the secret's path is refused with an exception; it is not silently
// replaced by a new secret.
TEST(ControlSecret, RefusesAFileThatIsNotASecretOfThisUser) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  // The two POSIX cases store well-formed content, 64 hex digits, so that only the mode or the
  // link can be the reason for the refusal.
  const std::vector<Case> cases = {
      {"garbage", [](const fs::path& file) { test::write_file(file, "not a secret"); }},
      {"a folder", [](const fs::path& file) { fs::create_directory(file); }},
#ifndef _WIN32
      {"readable by others",
       [](const fs::path& file) {
         test::write_file(file, std::string(64, 'a'));
         // Without a perm_options argument the call replaces the whole mode, which gives 0604
         // whatever the umask was.
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
       }},
      {"a link elsewhere",
       [](const fs::path& file) {
         test::write_file(file.parent_path() / "elsewhere", std::string(64, 'a'));
         // The link's target gets the correct mode 0600, so a check that merely followed the link
         // would find nothing to object to.
         fs::permissions(file.parent_path() / "elsewhere", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(file.parent_path() / "elsewhere", file);
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the file of one case from deciding the next.
    test::TempDir dir;
    c.prepare(dir.path() / CONTROL_SECRET_FILE);
    EXPECT_THROW(load_or_create_control_secret(dir.path()), std::runtime_error);
  }
}

TEST(ControlSecret, SignaturesDependOnSecretAndMessage) {
  const std::string secret(64, 'a'), other(64, 'b');
  const std::string signature = control_signature(secret, "message");
  EXPECT_TRUE(control_signature_matches(secret, "message", signature));
  EXPECT_FALSE(control_signature_matches(other, "message", signature));
  EXPECT_FALSE(control_signature_matches(secret, "messagE", signature));
  // A correct but shortened signature must fail too: comparing only as many characters as were
  // supplied would accept this prefix, and the empty string after it.
  EXPECT_FALSE(control_signature_matches(secret, "message", signature.substr(0, 63)));
  EXPECT_FALSE(control_signature_matches(secret, "message", ""));
}

// ---- the route ----

class ControlRoute : public ::testing::Test {
 protected:
  // The secret is taken from the node's own folder, so the tests sign with the same secret that
  // the node's route checks against.
  ControlRoute() : node("a-id", "Laptop A") { secret = load_or_create_control_secret(node.dir.path()); }

  // Completes a body with a fresh nonce and the current time, but keeps either field if the test
  // has set it. That lets a test send a wrong time and still have an unused nonce.
  json request(json body) const {
    if (!body.contains("nonce")) body["nonce"] = random_hex_token();
    // The time is sent as whole milliseconds of the node's clock, not of the system clock: a wall
    // time of 12.5 seconds becomes 12500.
    if (!body.contains("time")) body["time"] = static_cast<std::int64_t>(node.clock->wall() * 1000.0);
    return body;
  }
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The headers the command line sends for this body.
  Headers program_headers(const std::string& body) const {
    // The signature covers the exact bytes of the body, so the string passed here must be the very
    // string that is sent.
    return {{"Host", "127.0.0.1:8765"},
            {"Content-Type", "application/json; charset=utf-8"},
            {CONTROL_SIGNATURE_HEADER, control_signature(secret, body)}};
  }
  std::unique_ptr<FakeExchange> send(const std::string& body, const Headers& headers,
                                     const std::string& remote = "127.0.0.1") {
    return node.post(CONTROL_PATH, body, headers, remote);
  }

  Node node;
  std::string secret;
};

TEST_F(ControlRoute, ASignedRequestIsAnsweredWithAProofOfTheSecret) {
  const json body = request({{"command", "hello"}});
  const std::string text = body.dump();
  auto answer = send(text, program_headers(text));
  EXPECT_EQ(answer->status(), 200u);
  EXPECT_TRUE(answer->answer().value("ok", false));
  // The answer signs a text derived from the request's nonce. The caller thus learns that the
  // answering side knows the secret and that the answer belongs to this request.
  EXPECT_TRUE(control_signature_matches(secret, control_proof_text(body["nonce"].get<std::string>()),
                                        answer->answer().value("proof", std::string())));
}

// Each case starts from a request built like the accepted ones and changes one thing, so a refusal
// can be traced to that change.
TEST_F(ControlRoute, RefusesWhatDoesNotComeFromThisUsersProgram) {
  struct Case {
    const char* name;
    std::function<void(std::string& body, Headers& headers, std::string& remote)> change;
    unsigned status;
  };
  // Overwrites the first header of exactly this name or appends a new one: "Host" is replaced in
  // place, while "Origin", which the program does not send, is added.
  auto set = [](Headers& headers, const std::string& name, const std::string& value) {
    for (auto& [n, v] : headers)
      if (n == name) {
        v = value;
        return;
      }
    headers.emplace_back(name, value);
  };
  auto drop = [](Headers& headers, const std::string& name) {
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  };
  // The changed body loses its closing brace and is no longer valid JSON, yet 403 is expected, not
  // 400: the signature is judged before the content. The Origin case uses "null", so even an
  // origin without a host name is refused.
  const std::vector<Case> cases = {
      {"no signature", [&](std::string&, Headers& h, std::string&) { drop(h, CONTROL_SIGNATURE_HEADER); }, 403},
      {"signed with another secret",
       [&](std::string& b, Headers& h, std::string&) {
         set(h, CONTROL_SIGNATURE_HEADER, control_signature(std::string(64, '0'), b));
       },
       403},
      {"body changed after signing", [&](std::string& b, Headers&, std::string&) { b.back() = ' '; }, 403},
      {"from another host", [&](std::string&, Headers&, std::string& r) { r = "192.168.1.30"; }, 403},
      {"a web page (Origin)", [&](std::string&, Headers& h, std::string&) { set(h, "Origin", "null"); }, 403},
      {"a web page (Sec-Fetch)",
       [&](std::string&, Headers& h, std::string&) { set(h, "Sec-Fetch-Site", "cross-site"); }, 403},
      {"DNS rebinding (Host)", [&](std::string&, Headers& h, std::string&) { set(h, "Host", "attacker.example:8765"); },
       403},
      {"a form post (Content-Type)",
       [&](std::string&, Headers& h, std::string&) { set(h, "Content-Type", "text/plain"); }, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = request({{"command", "devices"}}).dump();
    // The headers are signed before the change is applied. A case that alters the body therefore
    // keeps the old signature unless it signs again itself.
    Headers headers = program_headers(body);
    std::string remote = "127.0.0.1";
    c.change(body, headers, remote);
    auto answer = send(body, headers, remote);
    EXPECT_EQ(answer->status(), c.status);
    // A refusal must reveal neither the result of the command nor a proof made with the secret.
    EXPECT_FALSE(answer->answer().contains("devices"));
    EXPECT_FALSE(answer->answer().contains("proof"));
  }
}

TEST_F(ControlRoute, ARecordedRequestCannotBePlayedAgainNorLate) {
  const std::string body = request({{"command", "hello"}}).dump();
  EXPECT_EQ(send(body, program_headers(body))->status(), 200u);
  // The bytes and the signature are as valid as the first time, so only the remembered nonce can
  // cause this refusal.
  EXPECT_EQ(send(body, program_headers(body))->status(), 403u) << "the same nonce twice";

  // 61 seconds is too far in both directions, past and future. Each late request gets a nonce of
  // its own, so it is not refused as a repetition.
  for (double skew : {-61.0, 61.0}) {
    const std::string late =
        request({{"command", "hello"}, {"time", static_cast<std::int64_t>((node.clock->wall() + skew) * 1000.0)}})
            .dump();
    EXPECT_EQ(send(late, program_headers(late))->status(), 403u) << skew;
  }
  // This body bypasses request() and so lacks both fields. Its signature is right, hence 400 for a
  // malformed request and not 403.
  const std::string unsigned_fields = json{{"command", "hello"}}.dump();
  EXPECT_EQ(send(unsigned_fields, program_headers(unsigned_fields))->status(), 400u) << "no nonce and time";
}

TEST_F(ControlRoute, RefusesEveryoneWhileTheSecretFileIsUnsafe) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes are a POSIX matter";
#else
  // Adding the bit turns 0600 into 0604 after the node is running and the secret has been read.
  // The signature below is still correct, so the route must look at the file's mode again when a
  // request arrives.
  fs::permissions(node.dir.path() / CONTROL_SECRET_FILE, fs::perms::others_read, fs::perm_options::add);
  const std::string body = request({{"command", "hello"}}).dump();
  auto answer = send(body, program_headers(body));
  EXPECT_EQ(answer->status(), 403u);
  EXPECT_NE(answer->answer().value("error", std::string()).find("0600"), std::string::npos);
#endif
}

// ---- the commands ----

Peer stored_peer(const std::string& id, const std::string& name, const std::string& ip = "127.0.0.9") {
  Peer peer;
  peer.device_id = id;
  peer.name = name;
  peer.token = "token-" + id;
  peer.role = "desktop";
  peer.platform = "linux";
  peer.ip = ip;
  peer.port = 9;
  return peer;
}

TEST(ControlTarget, ChoosesThePairedDeviceTheUserMeans) {
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    std::string to;
    std::string chosen;       // the id, or "" when it fails
    std::string message_has;  // for failures: a part of the message
  };
  // Two devices share the name "Handy" and differ only in their id, which makes the name ambiguous
  // and the id the way out.
  const Peer tablet = stored_peer("t-1", "Tablet"), phone = stored_peer("p-1", "Handy"),
             phone2 = stored_peer("p-2", "Handy");
  // Failure messages list devices as "name (id)". The tablet is stored first, yet the phone is
  // expected first in the list, so the order is not that of adding.
  const std::vector<Case> cases = {
      {"the only paired device", {tablet}, "", "t-1", ""},
      {"none paired", {}, "", "", "Kein Gerät gekoppelt"},
      {"several, no --to", {tablet, phone}, "", "", "Handy (p-1), Tablet (t-1)"},
      {"by id", {tablet, phone}, "p-1", "p-1", ""},
      {"by name", {tablet, phone}, "Tablet", "t-1", ""},
      {"by name, other case", {tablet, phone}, "tablet", "t-1", ""},
      {"two of that name", {tablet, phone, phone2}, "Handy", "", "Handy (p-1), Handy (p-2)"},
      {"two of that name, by id", {tablet, phone, phone2}, "p-2", "p-2", ""},
      {"unknown", {tablet}, "Drucker", "", "Gekoppelt: Tablet (t-1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node("own", "Ich");
    for (const Peer& peer : c.peers) node.store->add_peer(peer);
    try {
      const SeenDevice chosen = choose_target(*node.rt, c.to);
      // If a case that should fail returns a device after all, its id differs from the empty
      // expected id and the test fails here. The catch branch covers the opposite mistake.
      EXPECT_EQ(chosen.device_id, c.chosen);
    } catch (const CommandError& error) {
      EXPECT_EQ(c.chosen, "") << error.what();
      EXPECT_EQ(error.kind, control_kind::TARGET);
      EXPECT_NE(std::string(error.what()).find(c.message_has), std::string::npos) << error.what();
    }
  }
}

TEST(ControlCommands, ASendThatCannotStartSendsNothingAndSaysWhy) {
  Node node("own", "Ich");
  // With one paired device a request without "to" has a clear target, so the file and text cases
  // can only fail for their own reason.
  node.store->add_peer(stored_peer("t-1", "Tablet"));
  const fs::path file = node.dir.path() / "a.txt";
  test::write_file(file, "a");
  struct Case {
    const char* name;
    json request;
    std::string kind;
  };
  // "a.txt" exists in the node's folder but is refused for being relative. The missing file comes
  // after an existing one, so one bad entry stops the whole send. The long text exceeds the limit
  // by a single byte.
  const std::vector<Case> cases = {
      {"no files", {{"command", "send"}, {"files", json::array()}}, control_kind::USAGE},
      {"a relative path", {{"command", "send"}, {"files", {"a.txt"}}}, control_kind::USAGE},
      {"a missing file",
       {{"command", "send"}, {"files", {test::utf8_of(file), test::utf8_of(node.dir.path() / "gone")}}},
       control_kind::INPUT},
      {"a folder", {{"command", "send"}, {"files", {test::utf8_of(node.dir.path())}}}, control_kind::INPUT},
      {"an unknown device",
       {{"command", "send"}, {"files", {test::utf8_of(file)}}, {"to", "Drucker"}},
       control_kind::TARGET},
      {"a text too long",
       {{"command", "clip"}, {"text", std::string(MAX_CLIPBOARD_BYTES + 1, 'x')}},
       control_kind::DATA},
      {"an unknown command", {{"command", "format"}}, control_kind::USAGE},
      {"an unknown job", {{"command", "job"}, {"job", "0000"}}, control_kind::USAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The command is run directly, without the route, so no signature, nonce or time is needed.
    const json answer = run_control_command(node.rt, c.request, false);
    // The default of true makes an answer without an "ok" field fail the check. The absent "job"
    // below shows that no transfer was set up.
    EXPECT_FALSE(answer.value("ok", true));
    EXPECT_EQ(answer.value("kind", std::string()), c.kind) << answer.dump();
    EXPECT_FALSE(answer.contains("job"));
  }
}

}  // namespace
}  // namespace zd
