/*
 * Runs one side of a key exchange keyed by a short code, on top of libsodium, with the hashing,
 * hex and sealing helpers that go with it. An object moves in one fixed order: construction turns
 * the code into a scalar, start gives the blinded element to send, and finish takes the other
 * side's element and derives the confirmation and session keys that the remaining methods use.
 * Start and finish run once per object, so a new exchange needs a new object. Refused input
 * surfaces as std::runtime_error, a start or finish out of order as std::logic_error. Sealing and
 * opening keep no state and take their key from the caller.
 */
#include "service/spake2.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "common/hex.h"
#include "storage/random.h"

namespace zd::pake {
namespace {

constexpr const char* BAD_MESSAGE = "Die Gegenstelle hat eine ungültige Schlüsselnachricht geschickt.";

// The elements of unknown discrete logarithm for the seeds "M" and "N" (python3-spake2's ed25519 parameters).
constexpr std::array<unsigned char, 32> ELEMENT_M = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                                                     0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                                                     0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
// Side b blinds with this element and side a takes it off again; ELEMENT_M serves the opposite
// direction. Both ends need identical bytes here, or their shared keys differ.
constexpr std::array<unsigned char, 32> ELEMENT_N = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                                                     0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                                                     0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// Goes into the derivation of the confirmation and session keys, so two ends with different texts
// here fail each other's confirmation even with the same code.
constexpr std::string_view CONFIRM_SALT = "zephyrdrop pairing v1";

std::array<unsigned char, 32> sha256(std::span<const unsigned char> data) {
  std::array<unsigned char, 32> digest{};
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

// The multi-part calls are used because they accept a key of any length: CONFIRM_SALT comes in as
// a 21-byte key, the other keys have 32 bytes.
std::array<unsigned char, 32> hmac(std::span<const unsigned char> key, std::span<const unsigned char> data) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  std::array<unsigned char, 32> mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  return mac;
}

// The code as a scalar: 48 bytes of HKDF read as a big-endian number, reduced mod L.
std::array<unsigned char, 32> code_scalar(std::string_view code) {
  Bytes wide = hkdf_sha256({}, as_bytes(code), "SPAKE2 pw", 48);
  // The reduction reads 64 little-endian bytes. Reversing the 48 big-endian ones puts wide[47]
  // into little[0] and wide[0] into little[47]; the upper 16 bytes stay zero and leave the value
  // unchanged.
  unsigned char little[64] = {};
  std::reverse_copy(wide.begin(), wide.end(), little);
  std::array<unsigned char, 32> scalar{};
  crypto_core_ed25519_scalar_reduce(scalar.data(), little);
  sodium_memzero(wide.data(), wide.size());
  sodium_memzero(little, sizeof little);
  return scalar;
}

void append(Bytes& to, std::span<const unsigned char> what) { to.insert(to.end(), what.begin(), what.end()); }

}  // namespace

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string to_hex(std::span<const unsigned char> bytes) { return hex_text(bytes.data(), bytes.size()); }

Bytes from_hex(std::string_view text) {
  // Nothing to decode; the decoder must not be handed an empty buffer's null pointer.
  if (text.empty()) return {};
  // An odd count such as "abc" gives room for one byte here and is refused by the size test below.
  // With no characters to ignore and no end pointer, the decoder itself fails on anything that is
  // not a hex digit.
  Bytes out(text.size() / 2);
  std::size_t used = 0;
  if (text.size() % 2 != 0 ||
      sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &used, nullptr) != 0 ||
      used != out.size()) {
    throw std::runtime_error(BAD_MESSAGE);
  }
  return out;
}

Bytes hkdf_sha256(std::span<const unsigned char> salt, std::span<const unsigned char> ikm, std::string_view info,
                  std::size_t size) {
  // The block counter is a single byte starting at 1, so 255 blocks of 32 bytes (8160) are the
  // most it can number without repeating.
  if (size > 255 * 32) throw std::invalid_argument("hkdf_sha256: too long");
  // An empty salt is a string of zeros of the hash's length (RFC 5869).
  const std::array<unsigned char, 32> zeros{};
  const std::array<unsigned char, 32> prk = hmac(salt.empty() ? std::span<const unsigned char>(zeros) : salt, ikm);
  Bytes out;
  std::array<unsigned char, 32> block{};
  std::size_t block_size = 0;
  // Each block is the HMAC of the previous block, the info and the counter; the first round has no
  // previous block, hence block_size 0. For 48 bytes, round 1 adds 32 and round 2 only min(32, 48
  // - 32) = 16.
  for (unsigned char counter = 1; out.size() < size; ++counter) {
    Bytes input(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(block_size));
    append(input, as_bytes(info));
    input.push_back(counter);
    block = hmac(prk, input);
    block_size = block.size();
    out.insert(out.end(), block.begin(),
               block.begin() + static_cast<std::ptrdiff_t>(std::min(block.size(), size - out.size())));
  }
  return out;
}

Bytes seal(const Key& key, std::string_view context, std::string_view plain) {
  // Laid out as 24 bytes of nonce, the encrypted text and a 16-byte tag, so 10 bytes of text
  // become 50. The context is authenticated but not stored, so open must be given the same one.
  Bytes out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  randombytes_buf(out.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &size,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                             reinterpret_cast<const unsigned char*>(context.data()), context.size(),
                                             nullptr, out.data(), key.data());
  out.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + size);
  return out;
}

std::string open(const Key& key, std::string_view context, std::span<const unsigned char> sealed) {
  constexpr std::size_t overhead =
      crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // Must come before the subtraction below, which would wrap around for shorter input. Exactly 40
  // bytes is allowed and stands for an empty text.
  if (sealed.size() < overhead) throw std::runtime_error(BAD_MESSAGE);
  std::string plain(sealed.size() - overhead, '\0');
  unsigned long long size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &size, nullptr,
                                                 sealed.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                 sealed.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                 reinterpret_cast<const unsigned char*>(context.data()), context.size(),
                                                 sealed.data(), key.data()) != 0) {
    throw std::runtime_error(BAD_MESSAGE);
  }
  plain.resize(size);
  return plain;
}

Spake2::Spake2(Side side, std::string_view code, std::string_view id_a, std::string_view id_b)
    : side_(side), code_(code), id_a_(id_a), id_b_(id_b) {
  // Comes before code_scalar, which already calls into libsodium.
  ensure_sodium();
  w_ = code_scalar(code_);
}

// Wipes the code and what is derived from it or kept secret; the two elements travel openly and
// the ids are left as they are.
Spake2::~Spake2() {
  sodium_memzero(code_.data(), code_.size());
  sodium_memzero(w_.data(), w_.size());
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(confirm_a_.data(), confirm_a_.size());
  sodium_memzero(confirm_b_.data(), confirm_b_.size());
  sodium_memzero(session_.data(), session_.size());
}

Bytes Spake2::start() {
  std::array<unsigned char, 32> scalar{};
  crypto_core_ed25519_scalar_random(scalar.data());
  Bytes message = start_with_scalar(scalar);
  sodium_memzero(scalar.data(), scalar.size());
  return message;
}

Bytes Spake2::start_with_scalar(std::span<const unsigned char> scalar) {
  if (started_ || scalar.size() != scalar_.size()) throw std::logic_error("Spake2::start: once, with 32 bytes");
  started_ = true;
  std::copy(scalar.begin(), scalar.end(), scalar_.begin());
  const auto& blind = side_ == Side::a ? ELEMENT_M : ELEMENT_N;
  unsigned char own[32];
  unsigned char blinding[32];
  std::array<unsigned char, 32> element{};
  // The noclamp variants multiply by the scalar exactly as given. Clamping would change its bits,
  // and the result would no longer match what the other side computes from the same code.
  if (crypto_scalarmult_ed25519_base_noclamp(own, scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blinding, w_.data(), blind.data()) != 0 ||
      crypto_core_ed25519_add(element.data(), own, blinding) != 0) {
    throw std::runtime_error("Der Schlüsselaustausch ist fehlgeschlagen.");
  }
  outbound_.assign(element.begin(), element.end());
  Bytes message{static_cast<unsigned char>(side_ == Side::a ? 'A' : 'B')};
  append(message, outbound_);
  return message;
}

Key Spake2::finish(std::span<const unsigned char> inbound) {
  if (!started_ || finished_) throw std::logic_error("Spake2::finish: once, after start");
  // Set before the message is examined, so a refused message also uses up the object: another try
  // at the code takes a whole new exchange.
  finished_ = true;
  const unsigned char other = side_ == Side::a ? 'B' : 'A';
  if (inbound.size() != MESSAGE_SIZE || inbound[0] != other) throw std::runtime_error(BAD_MESSAGE);
  inbound_.assign(inbound.begin() + 1, inbound.end());
  // Only canonical points of the prime-order subgroup; a reflected message would let one side talk to itself.
  if (crypto_core_ed25519_is_valid_point(inbound_.data()) != 1 || inbound_ == outbound_) {
    throw std::runtime_error(BAD_MESSAGE);
  }
  const auto& unblind = side_ == Side::a ? ELEMENT_N : ELEMENT_M;
  unsigned char blinding[32];
  unsigned char unblinded[32];
  std::array<unsigned char, 32> shared{};
  // Takes the other side's blinding off, then multiplies by the own scalar. With scalars 2 and 3
  // and code scalar 5, side a receives 3G + 5N, removes 5N and doubles 3G to 6G; side b receives
  // 2G + 5M and triples 2G to the same 6G. The last call also fails if nothing but the blinding
  // was sent.
  if (crypto_scalarmult_ed25519_noclamp(blinding, w_.data(), unblind.data()) != 0 ||
      crypto_core_ed25519_sub(unblinded, inbound_.data(), blinding) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), unblinded) != 0) {
    throw std::runtime_error(BAD_MESSAGE);
  }
  // Ordered by side, not by direction: x is side a's element on both ends, so both hash the same
  // bytes.
  const Bytes& x = side_ == Side::a ? outbound_ : inbound_;
  const Bytes& y = side_ == Side::a ? inbound_ : outbound_;
  Bytes transcript;
  // Code and ids are hashed first so that each fills 32 bytes; joined directly, ids "ab" and "c"
  // would read the same as "a" and "bc".
  append(transcript, sha256(as_bytes(code_)));
  append(transcript, sha256(as_bytes(id_a_)));
  append(transcript, sha256(as_bytes(id_b_)));
  append(transcript, x);
  append(transcript, y);
  append(transcript, shared);
  const Key key = sha256(transcript);
  sodium_memzero(transcript.data(), transcript.size());
  sodium_memzero(shared.data(), shared.size());
  derive(key);
  return key;
}

// Gives each purpose its own key through a different info text, so a confirmation sent in the open
// is not made with the session key.
void Spake2::derive(const Key& key) {
  const Bytes salt = as_bytes(CONFIRM_SALT);
  const auto take = [&](std::string_view info, Key& into) {
    Bytes bytes = hkdf_sha256(salt, key, info, into.size());
    std::copy(bytes.begin(), bytes.end(), into.begin());
    sodium_memzero(bytes.data(), bytes.size());
  };
  take("confirm A", confirm_a_);
  take("confirm B", confirm_b_);
  take("session", session_);
}

namespace {

Bytes confirmation(const Key& key, const Bytes& x, const Bytes& y) {
  Bytes transcript{'A'};
  append(transcript, x);
  transcript.push_back('B');
  append(transcript, y);
  const auto mac = hmac(key, transcript);
  return Bytes(mac.begin(), mac.end());
}

}  // namespace

Bytes Spake2::own_confirmation() const {
  if (!finished_) throw std::logic_error("Spake2::own_confirmation before finish");
  const Bytes& x = side_ == Side::a ? outbound_ : inbound_;
  const Bytes& y = side_ == Side::a ? inbound_ : outbound_;
  return confirmation(side_ == Side::a ? confirm_a_ : confirm_b_, x, y);
}

// Recomputes what the other side should have sent, using that side's key over the same transcript;
// an echo of our own confirmation therefore does not match. Before finish it answers false, where
// its two neighbours throw. The length is compared first because sodium_memcmp reads
// expected.size() bytes from both.
bool Spake2::check_confirmation(std::span<const unsigned char> theirs) const {
  if (!finished_) return false;
  const Bytes& x = side_ == Side::a ? outbound_ : inbound_;
  const Bytes& y = side_ == Side::a ? inbound_ : outbound_;
  const Bytes expected = confirmation(side_ == Side::a ? confirm_b_ : confirm_a_, x, y);
  return theirs.size() == expected.size() && sodium_memcmp(theirs.data(), expected.data(), expected.size()) == 0;
}

// The reference points into the object, whose destructor wipes the key: copy it if it has to
// outlive the exchange.
const Key& Spake2::session_key() const {
  if (!finished_) throw std::logic_error("Spake2::session_key before finish");
  return session_;
}

}  // namespace zd::pake
