// A client's session that ran an operation on a token another process then
// deletes, or resets, ends at its own next call, and no call of the client
// waits for it: the first call on another session (of a token left alone,
// or of one created after the change) answers what it answers anyway, from
// 1 thread or from 8 at once, and so does the session's work after it; the
// session of the token gone answers CKR_SESSION_HANDLE_INVALID. On the
// software HSM and on the secure element (whose first token is never
// deleted), each call bounded by the client's watchdog.
#include <openssl/evp.h>

#include <barrier>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/host/gone_token_client.h"

namespace zt {
namespace {

using gone::expect;
using kept::HostChild;

const Bytes kData = ascii("the data the kept session works on");

// ---- The change another process makes ---------------------------------------------

// How the tool takes the token of the session that ran an operation (on
// slot `gone`), and where the client's calls go after it: sessions opened
// before the change on slot `kept` (a token left alone), or, with
// `new_token`, sessions opened after it on slot `kept` once the slot list is
// read again (the token created after the change: a new slot for a new
// token ID, the old slot for a token of the same ID made after a reset).
struct Change {
  const char* name;
  bool secure_element;
  CK_SLOT_ID gone;
  CK_SLOT_ID kept;
  bool new_token;
  std::string (*run)(gone::Tokens&);
};
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

const Change kChanges[] = {
    {"SoftwareTokenDeleted", false, 0, 1, false, [](gone::Tokens& t) { return t.remove(0); }},
    {"SoftwareTokenDeletedAndCreated", false, 0, 2, true,
     [](gone::Tokens& t) {
       const std::string e = t.remove(0);
       return e.empty() ? t.create() : e;
     }},
    {"SecureElementTokenDeleted", true, 1, 0, false, [](gone::Tokens& t) { return t.remove(1); }},
    {"SecureElementResetAndCreated", true, 0, 1, true,
     [](gone::Tokens& t) {
       const std::string e = t.reset();
       return e.empty() ? t.create() : e;
     }},
};

// ---- The client ---------------------------------------------------------------------

// One thread's session on the kept token and the session objects it uses.
struct Seat {
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE aes = 0;
  CK_OBJECT_HANDLE pub = 0;
  CK_OBJECT_HANDLE priv = 0;
};

struct Client {
  CK_FUNCTION_LIST_3_0* p11;
  gone::Watchdog& dog;
  CK_SLOT_ID kept;

  template <class Fn>
  CK_RV call(size_t t, const char* name, Fn&& fn) {
    return dog.call(t, name, std::forward<Fn>(fn));
  }
  // `fn` is expected to answer CKR_OK.
  template <class Fn>
  std::string ok(size_t t, const char* name, Fn&& fn) {
    return expect(call(t, name, std::forward<Fn>(fn)), CKR_OK, name);
  }

  std::string open(size_t t, Seat& seat, CK_SLOT_ID slot) {
    return ok(t, "C_OpenSession",
              [&] { return p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &seat.s); });
  }
  std::string login(size_t t, const Seat& seat) {
    return ok(t, "C_Login",
              [&] { return p11->C_Login(seat.s, CKU_USER, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1); });
  }

  // An AES key, a session object of the seat's session (made without an
  // operation: the session claims no operation entry before its first call).
  std::string make_aes(size_t t, Seat& seat) {
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG len = 16;
    CK_ATTRIBUTE aes[] = {{CKA_VALUE_LEN, &len, sizeof len},
                          {CKA_ENCRYPT, &yes, sizeof yes},
                          {CKA_DECRYPT, &yes, sizeof yes}};
    CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
    return ok(t, "C_GenerateKey", [&] { return p11->C_GenerateKey(seat.s, &gen, aes, 3, &seat.aes); });
  }
  // An EC P-256 key pair, the same way.
  std::string make_ec(size_t t, Seat& seat) {
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    return ok(t, "C_GenerateKeyPair",
              [&] { return p11->C_GenerateKeyPair(seat.s, &gen, pub, 1, nullptr, 0, &seat.pub, &seat.priv); });
  }

  // A SHA-256 digest of kData on the seat's session, checked against OpenSSL's.
  std::string digest(size_t t, const Seat& seat) {
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    if (std::string e = ok(t, "C_DigestInit", [&] { return p11->C_DigestInit(seat.s, &sha); }); !e.empty()) return e;
    Bytes in = kData;
    CK_BYTE out[32];
    CK_ULONG n = sizeof out;
    if (std::string e = ok(t, "C_Digest", [&] { return p11->C_Digest(seat.s, in.data(), in.size(), out, &n); });
        !e.empty()) {
      return e;
    }
    CK_BYTE want[32];
    unsigned int want_len = 0;
    EVP_Digest(kData.data(), kData.size(), want, &want_len, EVP_sha256(), nullptr);
    return n == want_len && std::memcmp(out, want, n) == 0 ? "" : "C_Digest gave another digest than OpenSSL's";
  }
};

// ---- The first call on the kept session ---------------------------------------------

// What a seat needs before its first call: nothing, or a login and an AES
// key, or a login and an EC key pair.
enum class Needs { nothing, aes, ec };

// A first call and the calls that complete it; "" when each answered as it
// does on a token left alone. `finalizes`: the call ends the module (the
// module answers CKR_CRYPTOKI_NOT_INITIALIZED to the threads that call
// after another's C_Finalize, and the session goes on only once it starts
// again).
struct FirstCall {
  const char* name;
  Needs needs;
  bool closes;  // the call closes the seat's session
  bool finalizes;
  std::function<std::string(Client&, size_t, Seat&)> run;
};

std::string cipher_round(Client& c, size_t t, const Seat& seat, bool encrypt) {
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  const char* init = encrypt ? "C_EncryptInit" : "C_DecryptInit";
  if (std::string e = c.ok(t, init,
                           [&] {
                             return encrypt ? c.p11->C_EncryptInit(seat.s, &ecb, seat.aes)
                                            : c.p11->C_DecryptInit(seat.s, &ecb, seat.aes);
                           });
      !e.empty()) {
    return e;
  }
  CK_BYTE in[16] = {1, 2, 3};
  CK_BYTE out[16];
  CK_ULONG n = sizeof out;
  const char* step = encrypt ? "C_Encrypt" : "C_Decrypt";
  if (std::string e = c.ok(t, step,
                           [&] {
                             return encrypt ? c.p11->C_Encrypt(seat.s, in, sizeof in, out, &n)
                                            : c.p11->C_Decrypt(seat.s, in, sizeof in, out, &n);
                           });
      !e.empty()) {
    return e;
  }
  return n == sizeof out ? "" : std::string(step) + " gave " + std::to_string(n) + " bytes";
}

const FirstCall kFirstCalls[] = {
    {"DigestInit", Needs::nothing, false, false,
     [](Client& c, size_t t, Seat& seat) { return c.digest(t, seat); }},
    {"SignInit", Needs::ec, false, false,
     [](Client& c, size_t t, Seat& seat) {
       CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
       if (std::string e = c.ok(t, "C_SignInit", [&] { return c.p11->C_SignInit(seat.s, &ecdsa, seat.priv); });
           !e.empty()) {
         return e;
       }
       CK_BYTE digest[32] = {7};
       CK_BYTE sig[64];
       CK_ULONG n = sizeof sig;
       const std::string e =
           c.ok(t, "C_Sign", [&] { return c.p11->C_Sign(seat.s, digest, sizeof digest, sig, &n); });
       return !e.empty() || n == sizeof sig ? e : "C_Sign gave " + std::to_string(n) + " bytes";
     }},
    {"VerifyInit", Needs::ec, false, false,
     [](Client& c, size_t t, Seat& seat) {
       CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
       if (std::string e = c.ok(t, "C_VerifyInit", [&] { return c.p11->C_VerifyInit(seat.s, &ecdsa, seat.pub); });
           !e.empty()) {
         return e;
       }
       // A signature of zeros is no key's.
       CK_BYTE digest[32] = {7};
       CK_BYTE sig[64] = {};
       return expect(c.call(t, "C_Verify",
                            [&] { return c.p11->C_Verify(seat.s, digest, sizeof digest, sig, sizeof sig); }),
                     CKR_SIGNATURE_INVALID, "C_Verify");
     }},
    {"EncryptInit", Needs::aes, false, false,
     [](Client& c, size_t t, Seat& seat) { return cipher_round(c, t, seat, true); }},
    {"DecryptInit", Needs::aes, false, false,
     [](Client& c, size_t t, Seat& seat) { return cipher_round(c, t, seat, false); }},
    {"FindObjectsInit", Needs::aes, false, false,
     [](Client& c, size_t t, Seat& seat) {
       CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
       CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
       if (std::string e = c.ok(t, "C_FindObjectsInit", [&] { return c.p11->C_FindObjectsInit(seat.s, tmpl, 1); });
           !e.empty()) {
         return e;
       }
       CK_OBJECT_HANDLE found[4];
       CK_ULONG n = 0;
       if (std::string e = c.ok(t, "C_FindObjects", [&] { return c.p11->C_FindObjects(seat.s, found, 4, &n); });
           !e.empty()) {
         return e;
       }
       if (n != 1 || found[0] != seat.aes) return "C_FindObjects found " + std::to_string(n) + ", not the AES key";
       return c.ok(t, "C_FindObjectsFinal", [&] { return c.p11->C_FindObjectsFinal(seat.s); });
     }},
    {"GetAttributeValue", Needs::aes, false, false,
     [](Client& c, size_t t, Seat& seat) {
       CK_ULONG len = 0;
       CK_ATTRIBUTE a{CKA_VALUE_LEN, &len, sizeof len};
       const std::string e =
           c.ok(t, "C_GetAttributeValue", [&] { return c.p11->C_GetAttributeValue(seat.s, seat.aes, &a, 1); });
       return !e.empty() || len == 16 ? e : "CKA_VALUE_LEN read as " + std::to_string(len);
     }},
    {"Login", Needs::nothing, false, false, [](Client& c, size_t t, Seat& seat) { return c.login(t, seat); }},
    {"CloseSession", Needs::nothing, true, false,
     [](Client& c, size_t t, Seat& seat) { return c.ok(t, "C_CloseSession", [&] { return c.p11->C_CloseSession(seat.s); }); }},
    // From 8 threads, each one's closes the others' sessions too: none of
    // them is a failure of another.
    {"CloseAllSessions", Needs::nothing, true, false,
     [](Client& c, size_t t, Seat&) {
       return c.ok(t, "C_CloseAllSessions", [&] { return c.p11->C_CloseAllSessions(c.kept); });
     }},
    {"Finalize", Needs::nothing, true, true,
     [](Client& c, size_t t, Seat&) {
       const CK_RV rv = c.call(t, "C_Finalize", [&] { return c.p11->C_Finalize(nullptr); });
       return rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED ? "" : "C_Finalize answered " + kept::rv_text(rv);
     }},
};

// ---- The table ----------------------------------------------------------------------

// A change and a number of threads; each first call is a round of its own,
// on a client of its own, with the change made again (two tokens stand
// before each round).
using Cell = std::tuple<Change, int>;

class TokenGoneThreads : public gone::TwoTokens, public ::testing::WithParamInterface<Cell> {
 protected:
  void SetUp() override { start(change().secure_element); }

  const Change& change() const { return std::get<0>(GetParam()); }
  size_t threads() const { return static_cast<size_t>(std::get<1>(GetParam())); }

  // The seats' sessions on slot `c.kept`, made ready for `first`.
  static std::string seat_up(Client& c, const FirstCall& first, std::vector<Seat>& seats) {
    const size_t main = seats.size();
    for (Seat& seat : seats) {
      if (std::string e = c.open(main, seat, c.kept); !e.empty()) return e;
      if (first.needs != Needs::nothing) {
        if (std::string e = c.login(main, seat); !e.empty()) return e;
      }
      if (first.needs == Needs::aes) {
        if (std::string e = c.make_aes(main, seat); !e.empty()) return e;
      }
      if (first.needs == Needs::ec) {
        if (std::string e = c.make_ec(main, seat); !e.empty()) return e;
      }
    }
    return "";
  }

  // The client of a round: a session on the token that goes, which runs a
  // digest and leaves another one running; the kept seats; then, once the
  // test made the change, each seat's first call on a thread of its own (all
  // at once), and a digest on the kept token after it.
  std::string client(HostChild& me, const FirstCall& first) {
    CK_FUNCTION_LIST_3_0* p11 = this->p11;
    gone::Watchdog dog;
    Client c{p11, dog, change().kept};
    const size_t n = threads();
    const size_t main = n;
    if (std::string e = c.ok(main, "C_Initialize", [&] { return p11->C_Initialize(nullptr); }); !e.empty()) return e;
    Seat doomed;
    if (std::string e = c.open(main, doomed, change().gone); !e.empty()) return "the session that goes: " + e;
    if (std::string e = c.digest(main, doomed); !e.empty()) return "the session that goes: " + e;
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    if (std::string e = c.ok(main, "C_DigestInit", [&] { return p11->C_DigestInit(doomed.s, &sha); }); !e.empty()) {
      return "the session that goes: " + e;
    }
    std::vector<Seat> seats(n);
    if (!change().new_token) {
      if (std::string e = seat_up(c, first, seats); !e.empty()) return "before the change: " + e;
    }
    if (!me.step("ready")) return "not let go on";
    if (change().new_token) {
      // The client learns of the slots anew, as clients do.
      CK_ULONG count = 0;
      if (std::string e = c.ok(main, "C_GetSlotList", [&] { return p11->C_GetSlotList(CK_TRUE, nullptr, &count); });
          !e.empty()) {
        return e;
      }
      if (std::string e = seat_up(c, first, seats); !e.empty()) return "on the new token: " + e;
    }

    std::vector<std::string> said(n);
    std::barrier sync(static_cast<std::ptrdiff_t>(n));
    std::vector<std::thread> workers;
    for (size_t t = 0; t < n; ++t) {
      workers.emplace_back([&, t] {
        sync.arrive_and_wait();
        said[t] = first.run(c, t, seats[t]);
        // Every thread's first call has returned before any goes on (a
        // C_CloseAllSessions of another would close a session opened since).
        sync.arrive_and_wait();
        if (!said[t].empty() || first.finalizes) return;
        if (first.closes) said[t] = c.open(t, seats[t], c.kept);
        if (said[t].empty()) said[t] = c.digest(t, seats[t]);
      });
    }
    for (std::thread& w : workers) w.join();
    for (size_t t = 0; t < n; ++t) {
      if (!said[t].empty()) return "thread " + std::to_string(t) + ": " + said[t];
    }

    if (first.finalizes) {
      // One of the threads finalised; the module starts again and serves
      // (its first slot: the slots are made afresh).
      if (std::string e = c.ok(main, "C_Initialize", [&] { return p11->C_Initialize(nullptr); }); !e.empty()) return e;
      Seat again;
      if (std::string e = c.open(main, again, 0); !e.empty()) return "after C_Finalize: " + e;
      if (std::string e = c.digest(main, again); !e.empty()) return "after C_Finalize: " + e;
    }
    // The session of the token gone is no more, at its next call and after.
    CK_SESSION_INFO info{};
    for (int i = 0; i < 2; ++i) {
      if (std::string e = expect(c.call(main, "C_GetSessionInfo", [&] { return p11->C_GetSessionInfo(doomed.s, &info); }),
                                 CKR_SESSION_HANDLE_INVALID, "C_GetSessionInfo on the session of the token gone");
          !e.empty()) {
        return e;
      }
    }
    return c.ok(main, "C_Finalize", [&] { return p11->C_Finalize(nullptr); });
  }
};

TEST_P(TokenGoneThreads, EveryCallReturnsAndTheKeptSessionsAnswerAsEver) {
  for (const FirstCall& first : kFirstCalls) {
    SCOPED_TRACE(std::string("the first call: ") + first.name);
    HostChild client([&](HostChild& me) { return this->client(me, first); });
    ASSERT_TRUE(client.reached("ready")) << client.finish().report;
    ASSERT_EQ(change().run(tokens_), "");
    client.go();
    const HostChild::End end = client.finish();
    ASSERT_FALSE(end.hung) << "the client's watchdog did not end it";
    EXPECT_EQ(end.report, "");
    EXPECT_EQ(end.status, 0);
    // Two tokens again for the next round.
    if (tokens_.ids.size() < 2) {
      ASSERT_EQ(tokens_.create(), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, TokenGoneThreads,
                         ::testing::Combine(::testing::ValuesIn(kChanges), ::testing::Values(1, 8)),
                         [](const ::testing::TestParamInfo<Cell>& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + std::to_string(std::get<1>(i.param)) +
                                  "Threads";
                         });

}  // namespace
}  // namespace zt
