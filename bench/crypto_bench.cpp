// Throughput of Noise transport messages next to the bare AEAD they are built
// on, and of cutting a large message into encrypted DATA frames.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "session/frame.hpp"
#include "crypto/noise.hpp"
#include "crypto/noise_protocol.hpp"

using namespace kiv;
using namespace kiv::noise;

namespace {

constexpr std::size_t kLarge = kMaxPlaintext;  // 65519: the largest transport plaintext

// Runs the two-message handshake in memory, so no I/O enters the timings. Each side gets its own
// private key and the other's public key, and both must pass the same prologue. What the first
// session's sender encrypts, the second's receiver can decrypt.
std::pair<NoiseSession, NoiseSession> session_pair() {
  const auto client = *generate_keypair();
  const auto host = *generate_keypair();
  auto init = *HandshakeState::create(true, as_bytes(kPrologue), client.private_key, host.public_key);
  auto resp = *HandshakeState::create(false, as_bytes(kPrologue), host.private_key, client.public_key);
  // The order matters: the responder has to read the first message before it can write the second,
  // and `||` evaluates left to right.
  if (!resp.read_message(*init.write_message({})) || !init.read_message(*resp.write_message({}))) std::abort();
  return {*std::move(init).into_session(), *std::move(resp).into_session()};
}

void set_counters(benchmark::State& state, std::size_t bytes_per_iteration) {
  // Callers pass the plaintext size, so the 16-byte tags and any framing count as overhead, not as
  // throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
}

void BM_NoiseEncrypt(benchmark::State& state) {
  auto [client, host] = session_pair();
  std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto ct = client.sender.encrypt(plaintext);
    benchmark::DoNotOptimize(ct);
  }
  set_counters(state, plaintext.size());
}

void BM_NoiseDecrypt(benchmark::State& state) {
  auto [client, host] = session_pair();
  std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
  // Encrypted once, outside the timed loop, as the sender's first message. That is why the
  // receiver's counter has to be 0 for it to decrypt.
  const Bytes ciphertext = *client.sender.encrypt(plaintext);
  for (auto _ : state) {
    host.receiver.counter = 0;  // the same genuine message every time
    auto pt = host.receiver.decrypt(ciphertext.span());
    if (!pt) std::abort();
    benchmark::DoNotOptimize(pt);
  }
  set_counters(state, plaintext.size());
}

// The floor: one reused, pre-keyed OpenSSL context into a preallocated buffer.
void raw_aead(benchmark::State& state, bool encrypt) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  // The 16 spare bytes hold the Poly1305 tag, which sits right behind the n bytes of ciphertext.
  std::vector<std::uint8_t> in(n + 16, 0x5a), out(n + 16);
  std::uint8_t key[32] = {1}, iv[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (encrypt) {
    // Sets cipher and key but no nonce; the loop supplies that, so key setup stays out of the
    // timing.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  } else {
    // A genuine tag so that the benchmark measures the success path.
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, iv);
    // Here the buffers swap roles: the zeros in `out` are the plaintext and `in` receives the
    // ciphertext that the loop will decrypt.
    EVP_EncryptUpdate(ctx, in.data(), &len, out.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, in.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, in.data() + n);
    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  }
  for (auto _ : state) {
    int len = 0;
    bool ok;
    if (encrypt) {
      // Null cipher and key keep those already set; only the nonce is loaded, which starts a new
      // message.
      ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n)) == 1 &&
           EVP_EncryptFinal_ex(ctx, out.data() + n, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n) == 1;
    } else {
      // The expected tag must be set before the final call, which compares it and fails on a
      // mismatch.
      ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, in.data() + n) == 1 &&
           EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n)) == 1 &&
           EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
    }
    if (!ok) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  set_counters(state, n);
}

void BM_RawAeadEncrypt(benchmark::State& state) { raw_aead(state, true); }
void BM_RawAeadDecrypt(benchmark::State& state) { raw_aead(state, false); }

// A 16 MiB browser message: cut into DATA frames, each encrypted.
void BM_DataFramesEncrypt16MiB(benchmark::State& state) {
  auto [client, host] = session_pair();
  std::vector<std::uint8_t> message(16u << 20, 0x5a);
  for (auto _ : state) {
    // Cutting is inside the timed loop. 16 MiB is 16777216 bytes, so at 65519 bytes per message at
    // most, each iteration encrypts at least 257 frames.
    const auto frames = data_frames(1, message);
    for (std::size_t i = 0; i < frames.count(); ++i) {
      auto ct = client.sender.encrypt(frames.frame(i).span());
      benchmark::DoNotOptimize(ct);
    }
  }
  set_counters(state, message.size());
}

}  // namespace

// Noise and raw runs share the same sizes, passed as `state.range(0)`, so their difference is the
// cost of the Noise layer.
BENCHMARK(BM_NoiseEncrypt)->Arg(kLarge)->Arg(1024);
BENCHMARK(BM_RawAeadEncrypt)->Arg(kLarge)->Arg(1024);
BENCHMARK(BM_NoiseDecrypt)->Arg(kLarge)->Arg(1024);
BENCHMARK(BM_RawAeadDecrypt)->Arg(kLarge)->Arg(1024);
BENCHMARK(BM_DataFramesEncrypt16MiB)->Unit(benchmark::kMillisecond);
