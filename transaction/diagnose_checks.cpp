// The doctor's first stage: the files of the credentials and the trusted
// CAs (for the calling process, and for another account when asked), what
// the credentials hold, and our certificate's purpose, dates and chain.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "credentials.h"
#include "diagnose.h"
#include "key_store.h"
#include "pkcs12_reader.h"
#include "trust_store.h"

namespace cvssl_internal {
namespace {

// 30 days are 2,592,000 seconds; checkDates warns when less than this is left.
constexpr long long kSoonSeconds = 30LL * 24 * 3600;

std::string userName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An id without an entry, or a lookup that fails, falls back to the number, so a message has
  // something to show. pw_name points into buf and is copied into the returned string before buf
  // goes.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return pw.pw_name;
  }
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  // Falls back to the number like userName. The result also goes into the chgrp commands of the
  // remedies, and chgrp takes a number as well.
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return gr.gr_name;
  }
  return std::to_string(gid);
}

// "drwxr-x--- root:www-data", as ls shows it.
std::string modeLine(const struct stat& st) {
  // Kinds other than folder and regular file show as "?"; the set-id and sticky bits are not
  // shown.
  std::string m = S_ISDIR(st.st_mode) ? "d" : S_ISREG(st.st_mode) ? "-" : "?";
  const char* rwx = "rwxrwxrwx";
  // 0400 >> i moves from the owner's read bit (i = 0) to the others' execute bit (i = 8). Mode
  // 0640 has 0400, 0200 and 0040 set, which gives "rw-r-----".
  for (int i = 0; i < 9; ++i) m += (st.st_mode & (0400 >> i)) != 0 ? rwx[i] : '-';
  return m + " " + userName(st.st_uid) + ":" + groupName(st.st_gid);
}

std::string describeAccount(const Account& a) {
  // An empty name marks the calling process, whose name is then looked up from its uid. The result
  // reads like "www-data (uid 33, groups www-data)".
  std::string text = (a.name.empty() ? userName(a.uid) : a.name) + " (uid " +
                     std::to_string(a.uid) + ", groups ";
  for (size_t i = 0; i < a.gids.size(); ++i) text += (i > 0 ? "," : "") + groupName(a.gids[i]);
  return text + ")";
}

// Whether the account may do what bit (4 read, 1 search) asks on st, by
// owner, group and mode as the kernel decides without ACLs.
bool permits(const Account& a, const struct stat& st, mode_t bit) {
  // Root reads whatever the mode says and searches any folder; to execute anything else it needs
  // one execute bit set somewhere.
  if (a.uid == 0) return bit != 1 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0;
  // The first class that fits decides alone, with no fall-through to the next. For a file of mode
  // 0040 the owner is refused, since 0040 & 0400 is 0, even when the owner is also in the group
  // that may read.
  if (st.st_uid == a.uid) return (st.st_mode & (bit << 6)) != 0;
  if (std::find(a.gids.begin(), a.gids.end(), st.st_gid) != a.gids.end()) {
    return (st.st_mode & (bit << 3)) != 0;
  }
  return (st.st_mode & bit) != 0;
}

// Makes the walk in checkAccess cover the folders above the working directory too. Nothing is
// resolved: "." and ".." stay as parts of the path. When the working directory cannot be had, the
// path comes back as it was.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// Walks the folders on path and the file itself for account: the first
// that stops it, as a finding. True when the account can read the file.
bool checkAccess(const std::string& path, const char* what, const Account& account,
                 bool self, Findings* findings) {
  const std::string full = absolute(path);
  const std::string who = describeAccount(account);
  const std::string group = groupName(account.gids.empty() ? 0 : account.gids.front());
  // pos is the slash last passed, and each turn looks at the path up to the next one.
  // "/etc/ssl/key.pem" is seen as "/etc", "/etc/ssl" and then the whole, which has no further
  // slash and so counts as last.
  size_t pos = 0;
  for (;;) {
    const size_t slash = full.find('/', pos + 1);
    const std::string prefix = slash == std::string::npos ? full : full.substr(0, slash);
    const bool last = slash == std::string::npos;
    const std::string dir = pos == 0 ? "/" : full.substr(0, pos);
    struct stat st;
    if (stat(prefix.c_str(), &st) != 0) {
      // Saved at once, because the calls that build the message may change errno.
      const int error = errno;
      if (error == ENOENT) {
        // The missing part is named only when it is a folder on the way; when it is the file
        // itself, the path has already said so.
        findings->add(CVSSL_FINDING_FILE_MISSING, CVSSL_SEVERITY_ERROR, "files",
                      std::string("The ") + what + " " + path + " does not exist" +
                          (last ? "" : " (" + prefix + " is missing)"),
                      "Check the path; it is read as " + full);
        return false;
      }
      // EACCES is held back here because it tells what the calling process may not look at, not
      // what account may do; the walk goes on to the next part.
      if (error != EACCES) {
        findings->add(CVSSL_FINDING_FILE_UNREADABLE, CVSSL_SEVERITY_ERROR, "files",
                      std::string("Cannot look at the ") + what + " " + path + ": " +
                          std::strerror(error),
                      "Check the path");
        return false;
      }
    } else if (!last && !S_ISDIR(st.st_mode)) {
      // A plain file standing where the path needs a folder: stat finds it, but nothing below it
      // can exist.
      findings->add(CVSSL_FINDING_FILE_MISSING, CVSSL_SEVERITY_ERROR, "files",
                    std::string("The ") + what + " " + path + " does not exist (" + prefix +
                        " is no folder)",
                    "Check the path");
      return false;
    } else if (!last && !permits(account, st, 1)) {
      // To pass through a folder takes its search bit (x), not read permission, so the remedy adds
      // only x.
      findings->add(CVSSL_FINDING_FILE_UNREADABLE, CVSSL_SEVERITY_ERROR, "files",
                    std::string("The ") + what + " " + path + " cannot be read by " + who +
                        ": the folder " + prefix + " (" + modeLine(st) + ") does not let it through",
                    "Let the group in: chgrp " + group + " " + prefix + " && chmod g+x " + prefix +
                        " (or chmod o+x " + prefix + ")");
      return false;
    } else if (last) {
      // 1 << 20 is 1,048,576 bytes: a file of exactly that size passes, one byte more is refused.
      // In the message below, the size is named only for a regular file, since folders and other
      // kinds are caught by the earlier test.
      if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
        findings->add(CVSSL_FINDING_FILE_NOT_REGULAR, CVSSL_SEVERITY_ERROR, "files",
                      std::string("The ") + what + " " + path + " is " +
                          (S_ISDIR(st.st_mode)   ? "a folder"
                           : S_ISREG(st.st_mode) ? "larger than 1 MiB"
                                                 : "no regular file") +
                          ": only a regular file of at most 1 MiB is read",
                      "Give the path of the file itself");
        return false;
      }
      if (!permits(account, st, 4)) {
        findings->add(CVSSL_FINDING_FILE_UNREADABLE, CVSSL_SEVERITY_ERROR, "files",
                      std::string("The ") + what + " " + path + " (" + modeLine(st) +
                          ") cannot be read by " + who,
                      "Give the workers' group read access: chgrp " + group + " " + path +
                          " && chmod 0640 " + path);
        return false;
      }
      // For the calling process checkFile has already tried a real open and reports success
      // itself; here only another account gets the good finding.
      if (!self) {
        findings->add(CVSSL_FINDING_FILE_READABLE, CVSSL_SEVERITY_OK, "files",
                      std::string("The ") + what + " " + path + " (" + modeLine(st) +
                          ") can be read by " + who);
      }
      return true;
    }
    if (last) return true;
    pos = slash;
    (void)dir;
  }
}

// The calling process: opens the file as an exchange does; only when that
// fails does the walk say why.
bool checkFile(const std::string& path, const char* what, const Account* other,
               Findings* findings) {
  SourceFile file;
  bool ok = true;
  // Opening is the real test, as access lists and the like count beside the mode bits. The stat
  // that follows only supplies the mode for the message, which goes without it when stat fails.
  if (file.open(path)) {
    struct stat st;
    const bool known = stat(path.c_str(), &st) == 0;
    findings->add(CVSSL_FINDING_FILE_READABLE, CVSSL_SEVERITY_OK, "files",
                  std::string("The ") + what + " " + path +
                      (known ? " (" + modeLine(st) + ")" : std::string()) + " can be read");
  } else if (path.find("-----BEGIN") != std::string::npos) {
    // The text given is left out of the message, since it may hold a private key. For the same
    // reason this returns at once: the walk for other would print it as a path.
    findings->add(CVSSL_FINDING_WRONG_FORM, CVSSL_SEVERITY_ERROR, "files",
                  std::string("A PEM text was given where the path of the ") + what +
                      " was expected",
                  "Give the file's path, or the text through the PEM options");
    return false;
  } else {
    const int error = file.error();
    // Remembered so that the test after the walk can tell whether it added a finding.
    const size_t before = findings->all().size();
    // Only errors that the path, a mode, the file's kind or its size can explain are worth a walk;
    // others go straight to the system's own text.
    if (error == EACCES || error == ENOENT || error == ENOTDIR || error == EINVAL ||
        error == EFBIG) {
      checkAccess(path, what, Account::self(), true, findings);
    }
    // The walk can end without a finding, for instance when stat itself was refused or the mode
    // bits look sufficient. The failed open must still be reported, so the error's text is used.
    if (findings->all().size() == before) {
      findings->add(error == ENOENT ? CVSSL_FINDING_FILE_MISSING : CVSSL_FINDING_FILE_UNREADABLE,
                    CVSSL_SEVERITY_ERROR, "files",
                    std::string("Cannot read the ") + what + " " + path + ": " +
                        std::strerror(error),
                    "Check the file and the folders on its path");
    }
    ok = false;
  }
  // The call stands left of ok so that the other account is checked even when the calling process
  // could not read the file.
  if (other != nullptr) ok = checkAccess(path, what, *other, false, findings) && ok;
  return ok;
}

// Seconds from now until t (negative: past).
long long secondsUntil(const ASN1_TIME* t) {
  int days = 0;
  int secs = 0;
  // A null start means now. Days and seconds carry the same sign: a date 26 hours past gives -1
  // and -7200, so -93600. When the difference cannot be computed the result is 0, which is neither
  // future nor past.
  if (ASN1_TIME_diff(&days, &secs, nullptr, t) != 1) return 0;
  return static_cast<long long>(days) * 86400 + secs;
}

std::string durationText(long long seconds) {
  // The sign is dropped because the callers' sentences say "ago", "in" or "from now" themselves.
  if (seconds < 0) seconds = -seconds;
  // Each unit starts at two, so no singular is needed, and parts are cut off: 172,800 seconds give
  // "2 days", 90,000 give "25 hours" and 7,199 give "119 minutes".
  if (seconds >= 2 * 86400) return std::to_string(seconds / 86400) + " days";
  if (seconds >= 2 * 3600) return std::to_string(seconds / 3600) + " hours";
  return std::to_string(seconds / 60) + " minutes";
}

std::string keyText(EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  // Types without a name here fall back to OpenSSL's short name, and to "?" when it has none. The
  // result reads like "RSA 2048 bits".
  const char* name = type == EVP_PKEY_RSA ? "RSA" : type == EVP_PKEY_EC ? "EC"
                     : type == EVP_PKEY_ED25519 ? "Ed25519" : type == EVP_PKEY_ED448 ? "Ed448"
                     : type == EVP_PKEY_RSA_PSS ? "RSA-PSS" : OBJ_nid2sn(type);
  return std::string(name != nullptr ? name : "?") + " " + std::to_string(EVP_PKEY_get_bits(key)) +
         " bits";
}

// How to convert a PKCS#12 file in legacy algorithms once.
std::string reexportCommand(const std::string& file) {
  // -nodes writes the key to tmp.pem unencrypted, which is why the text ends by shredding that
  // file or limiting its mode.
  return "Convert it once to current algorithms: openssl pkcs12 -legacy -in " + file +
         " -nodes -out tmp.pem && openssl pkcs12 -export -in tmp.pem -out new.p12 && "
         "shred -u tmp.pem (or keep tmp.pem as the PEM file, mode 0640)";
}

std::string pkcs12AlgorithmsOf(const Secret& bytes) {
  // d2i_PKCS12 moves the pointer it is given, so it gets a copy. The file is parsed again only to
  // name its algorithms, and errors from that are cleared.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  ERR_clear_error();
  return p12 ? pkcs12Algorithms(p12.get()) : "an algorithm it does not know";
}

// A PKCS#12 file that did not open: a pass-phrase its MAC refuses, or one
// it accepts while the contents' algorithm is not offered.
void explainPkcs12(const Credentials& c, const Secret& bytes, Findings* findings) {
  // The mark lets the pop below drop only the errors of this probe; those already in the queue
  // stay.
  ERR_set_mark();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  bool macOk = false;
  if (p12) {
    if (c.hasPassphrase) {
      const std::string pass(c.passphrase.data(), c.passphrase.size());
      macOk = PKCS12_verify_mac(p12.get(), pass.c_str(), static_cast<int>(pass.size())) == 1;
    } else {
      // PKCS#12 encodes no pass-phrase and an empty one differently, and files made without one
      // use either, so both are tried before the file is called protected.
      macOk = PKCS12_verify_mac(p12.get(), nullptr, 0) == 1 ||
              PKCS12_verify_mac(p12.get(), "", 0) == 1;
    }
  }
  const std::string algorithms = p12 ? pkcs12Algorithms(p12.get()) : "";
  ERR_pop_to_mark();
  // The MAC covers the contents but is checked without decrypting them, so it tells a wrong
  // pass-phrase from an algorithm that is not available.
  if (!macOk) {
    if (c.hasPassphrase) {
      findings->add(CVSSL_FINDING_PASSPHRASE_WRONG, CVSSL_SEVERITY_ERROR, "credentials",
                    "The pass-phrase does not open the PKCS#12 file " + c.certFile +
                        " (its integrity check fails with it)",
                    "Check the pass-phrase: openssl pkcs12 -in " + c.certFile +
                        " -noout asks for it");
    } else {
      findings->add(CVSSL_FINDING_PASSPHRASE_MISSING, CVSSL_SEVERITY_ERROR, "credentials",
                    "The PKCS#12 file " + c.certFile + " is protected and no pass-phrase was given",
                    "Give the pass-phrase (CVSSL_OPT_PASSPHRASE, Credentials::fromPkcs12File's "
                    "$passphrase, cvssl-doctor --pass-env VAR)");
    }
    return;
  }
  // The null context asks about OpenSSL's default library context; the answer only adds a note to
  // the message.
  const bool legacyLoaded = OSSL_PROVIDER_available(nullptr, "legacy") == 1;
  findings->add(CVSSL_FINDING_PKCS12_LEGACY, CVSSL_SEVERITY_ERROR, "credentials",
                "The pass-phrase is right (the integrity check of " + c.certFile +
                    " passes), but its contents are encrypted with " + algorithms +
                    ", which OpenSSL 3 offers only in its legacy provider" +
                    (legacyLoaded ? "" : " (not loaded here)"),
                reexportCommand(c.certFile));
}

// The loader's failure as a finding: its sentence, a code for its cause.
void reportLoadFailure(const Credentials& c, const CredentialBytes& bytes,
                       const Failure& failure, Findings* findings) {
  const std::string& m = failure.message;
  // The failure codes are too coarse to choose a finding, so phrases in the loader's message
  // decide. These phrases must match the loader's wording: a sentence reworded there would fall
  // through to a more general finding here.
  auto has = [&m](const char* text) { return m.find(text) != std::string::npos; };
  // A pass-phrase holding a zero byte is kept from the MAC probe; it goes on to the branches below
  // and is reported with the loader's own sentence.
  if (c.kind == Credentials::Kind::kPkcs12 && failure.code == CVSSL_E_PASSPHRASE &&
      !has("zero byte")) {
    explainPkcs12(c, bytes.cert, findings);
    return;
  }
  // The missing pass-phrase must be tested first, as the next branch takes every other failure
  // with the same code.
  if (failure.code == CVSSL_E_PASSPHRASE && has("no pass-phrase was given")) {
    findings->add(CVSSL_FINDING_PASSPHRASE_MISSING, CVSSL_SEVERITY_ERROR, "credentials", m,
                  "Give the pass-phrase (CVSSL_OPT_PASSPHRASE, Credentials' $passphrase, "
                  "cvssl-doctor --pass-env VAR), or keep the key unencrypted in a file only "
                  "the workers can read: openssl pkey -in KEY -out plain.key");
  } else if (failure.code == CVSSL_E_PASSPHRASE) {
    findings->add(CVSSL_FINDING_PASSPHRASE_WRONG, CVSSL_SEVERITY_ERROR, "credentials", m,
                  "Check the pass-phrase: openssl pkey -in KEY -noout asks for it");
  } else if (has("are not a pair")) {
    findings->add(CVSSL_FINDING_KEY_MISMATCH, CVSSL_SEVERITY_ERROR, "credentials", m,
                  "Put the key that belongs to the certificate beside it: the outputs of "
                  "openssl x509 -noout -pubkey -in CERT and openssl pkey -pubout -in KEY "
                  "must be the same");
  } else if (has("it is a PKCS#12 file") || has("binary (DER)") || has("certificates only") ||
             has("private key only") || has("holds no PEM text") || has("not a PKCS#12 file") ||
             has("PEM text was given")) {
    findings->add(CVSSL_FINDING_WRONG_FORM, CVSSL_SEVERITY_ERROR, "credentials", m,
                  c.kind == Credentials::Kind::kPkcs12
                      ? "Give a PEM file as the certificate file (--cert), not as PKCS#12"
                      : "Give the file in the form the option takes (see above)");
  } else {
    // The last resort for causes not told apart above: OpenSSL's own errors are quoted when the
    // loader kept some, otherwise a command to inspect the file is given.
    findings->add(CVSSL_FINDING_CREDENTIALS_UNUSABLE, CVSSL_SEVERITY_ERROR, "credentials", m,
                  failure.opensslErrors.empty()
                      ? "Check the file with openssl x509 -in FILE -noout -text"
                      : "OpenSSL says: " + failure.opensslErrors);
  }
}

// The certificates of the credentials after ours, as the file holds them
// (the loader leaves out roots; the check wants to see them).
std::vector<X509Ptr> certificatesAfterOurs(const Credentials& c, const CredentialBytes& bytes) {
  std::vector<X509Ptr> out;
  ERR_set_mark();
  if (c.kind == Credentials::Kind::kPkcs12) {
    Pkcs12Contents contents;
    Failure ignored;
    // A failure is ignored because the caller has already loaded these same bytes; at worst the
    // list stays empty.
    if (readPkcs12(c, bytes.cert, &contents, &ignored)) {
      while (contents.chain && sk_X509_num(contents.chain.get()) > 0) {
        // Shifting takes the certificate off the stack and gives it to out, so each has one owner,
        // and the order of the file is kept.
        out.emplace_back(sk_X509_shift(contents.chain.get()));
      }
    }
  } else if (bytes.cert.size() <= static_cast<size_t>(INT_MAX)) {
    // The BIO reads the bytes in place, so they must outlive it; the size test above keeps the
    // cast to int from overflowing.
    BioPtr bio(BIO_new_mem_buf(bytes.cert.data(), static_cast<int>(bytes.cert.size())));
    bool first = true;
    while (bio) {
      // Skips PEM blocks of other kinds, such as a key, so a key before or between the
      // certificates does no harm. It returns null at the end of the text, and also at a
      // certificate it cannot read, which ends the list there.
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      // The first certificate is our own, which the caller already has as leaf; only those after
      // it are kept.
      if (first) {
        X509_free(cert);
        first = false;
      } else {
        out.emplace_back(cert);
      }
    }
  }
  // Reaching the end of the PEM text leaves a "no start line" error in the queue; it is dropped
  // here.
  ERR_pop_to_mark();
  return out;
}

void checkUsage(X509* leaf, Findings* findings) {
  const uint32_t flags = X509_get_extension_flags(leaf);
  // The flag says whether the extension is present at all. Without it the use is unrestricted,
  // which counts as good; with it, the client bit must be among those listed, so a certificate for
  // servers only is an error.
  if ((flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(leaf) & XKU_SSL_CLIENT) == 0) {
    findings->add(CVSSL_FINDING_CLIENT_CERT_NO_CLIENT_AUTH, CVSSL_SEVERITY_ERROR, "usage",
                  "Our certificate's extended key usage does not allow client authentication "
                  "(clientAuth): servers refuse it as a client certificate",
                  "Ask the CA for a client certificate (extendedKeyUsage = clientAuth)");
    return;
  }
  findings->add(CVSSL_FINDING_CLIENT_CERT_USAGE, CVSSL_SEVERITY_OK, "usage",
                (flags & EXFLAG_XKUSAGE) != 0
                    ? "Our certificate's extended key usage allows client authentication"
                    : "Our certificate restricts its use by no extended key usage");
}

void checkDates(X509* leaf, Findings* findings) {
  const ASN1_TIME* notBefore = X509_get0_notBefore(leaf);
  const ASN1_TIME* notAfter = X509_get0_notAfter(leaf);
  const long long untilStart = secondsUntil(notBefore);
  const long long untilEnd = secondsUntil(notAfter);
  // The branches give exactly one finding, tried from not yet valid to valid. With 10 days left,
  // 864,000 seconds are below kSoonSeconds and give the warning; 45 days, 3,888,000 seconds, count
  // as valid.
  if (untilStart > 0) {
    findings->add(CVSSL_FINDING_CLIENT_CERT_NOT_YET_VALID, CVSSL_SEVERITY_ERROR, "dates",
                  "Our certificate is valid only from " + dateText(notBefore) + ", " +
                      durationText(untilStart) + " from now",
                  untilStart < 86400 ? "Check this machine's clock, or wait"
                                     : "Use the certificate valid now");
  } else if (untilEnd < 0) {
    findings->add(CVSSL_FINDING_CLIENT_CERT_EXPIRED, CVSSL_SEVERITY_ERROR, "dates",
                  "Our certificate expired on " + dateText(notAfter) + ", " +
                      durationText(untilEnd) + " ago",
                  "Ask the CA for a new certificate and replace the file by rename");
  } else if (untilEnd < kSoonSeconds) {
    findings->add(CVSSL_FINDING_CLIENT_CERT_EXPIRES_SOON, CVSSL_SEVERITY_WARNING, "dates",
                  "Our certificate expires on " + dateText(notAfter) + ", in " +
                      durationText(untilEnd),
                  "Ask the CA for a new certificate now; replace the file by rename");
  } else {
    findings->add(CVSSL_FINDING_CLIENT_CERT_VALID, CVSSL_SEVERITY_OK, "dates",
                  "Our certificate is valid until " + dateText(notAfter));
  }
}

// Our chain as far as the file and the trusted CAs take it. The server's
// trust is what counts: a chain that stops at a root we do not hold is
// fine; one that stops at our own certificate's issuer may not be.
void checkChain(X509* leaf, const std::vector<X509Ptr>& fileChain, X509_STORE* trust,
                const std::string& source, Findings* findings) {
  for (const X509Ptr& cert : fileChain) {
    // EXFLAG_SS marks a self-signed certificate, taken here as a root. The loop goes on, so a file
    // with two roots gets two findings.
    if ((X509_get_extension_flags(cert.get()) & EXFLAG_SS) != 0) {
      findings->add(CVSSL_FINDING_CLIENT_CHAIN_HAS_ROOT, CVSSL_SEVERITY_INFO, "chain",
                    source + " holds the root CA " + nameLine(X509_get_subject_name(cert.get())) +
                        ": it is not sent (the server holds its roots)");
    }
  }
  X509StackPtr untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
  // Out of memory here only means that the chain gets no further finding; the stage goes on.
  if (!untrusted || !vctx) return;
  for (const X509Ptr& cert : fileChain) {
    // The stack frees its certificates as fileChain does, so each one pushed needs a reference of
    // its own. It is taken only after the push has worked, or it would leak.
    if (sk_X509_push(untrusted.get(), cert.get()) > 0) X509_up_ref(cert.get());
  }
  ERR_set_mark();
  // Stays as it is when the context cannot be set up, which leads to the general warning at the
  // end.
  int result = X509_V_ERR_UNSPECIFIED;
  if (X509_STORE_CTX_init(vctx.get(), trust, leaf, untrusted.get()) == 1) {
    // Dates are left out because checkDates judges ours; an expired certificate would otherwise
    // end the verification with a date error and hide whether an issuer is missing.
    X509_STORE_CTX_set_flags(vctx.get(), X509_V_FLAG_NO_CHECK_TIME);
    result = X509_verify_cert(vctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(vctx.get());
  }
  // The certificate at which verification stopped. It is borrowed from vctx and must not be freed
  // or used after it.
  X509* at = X509_STORE_CTX_get_current_cert(vctx.get());
  ERR_pop_to_mark();
  if (result == X509_V_OK) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(vctx.get());
    // The chain runs from our certificate upward, so its last entry is the CA that is trusted
    // here. It is borrowed from vctx as well.
    X509* top = chain != nullptr ? sk_X509_value(chain, sk_X509_num(chain) - 1) : nullptr;
    findings->add(CVSSL_FINDING_CLIENT_CHAIN_COMPLETE, CVSSL_SEVERITY_OK, "chain",
                  "Our chain leads to " +
                      (top != nullptr ? nameLine(X509_get_subject_name(top)) : std::string("a")) +
                      ", a CA trusted here");
  } else if ((result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
              result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT) &&
             at != nullptr) {
    const std::string issuer = nameLine(X509_get_issuer_name(at));
    // Tells how far the chain came. With only our certificate in the file and its issuer unknown,
    // verification stops at ours: a warning. With an intermediate in the file and only its root
    // unknown, it stops at the intermediate, which is the usual setup and mere information.
    if (X509_cmp(at, leaf) == 0) {
      findings->add(CVSSL_FINDING_CLIENT_CHAIN_INCOMPLETE, CVSSL_SEVERITY_WARNING, "chain",
                    "The issuer of our certificate, " + issuer + ", is neither in " + source +
                        " nor among the CAs trusted here: only a server that holds it can "
                        "verify our certificate",
                    "If " + issuer + " is an intermediate CA, append its certificate to " +
                        source + " after ours");
    } else {
      findings->add(CVSSL_FINDING_CLIENT_CHAIN_COMPLETE, CVSSL_SEVERITY_INFO, "chain",
                    "Our chain ends at " + nameLine(X509_get_subject_name(at)) + ", issued by " +
                        issuer + ", which is not trusted here (the server must trust it)");
    }
  } else if (result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
             result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
    // Covers a root found in the file above ours as well as a certificate of ours that is itself
    // self-signed.
    findings->add(CVSSL_FINDING_CLIENT_CHAIN_COMPLETE, CVSSL_SEVERITY_INFO, "chain",
                  "Our chain ends at a root that is not trusted here (the server must trust it)");
  } else {
    findings->add(CVSSL_FINDING_CLIENT_CHAIN_INCOMPLETE, CVSSL_SEVERITY_WARNING, "chain",
                  std::string("Our chain does not verify against the CAs trusted here: ") +
                      X509_verify_cert_error_string(result),
                  "Check the certificates after ours in " + source);
  }
}

}  // namespace

std::string dateText(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test is needed: ASN1_TIME_to_tm takes null as the current time and would give today's
  // date for a missing one.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  // The text takes 20 characters and a terminator, which leaves room to spare.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

std::string nameLine(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The RFC 2253 form puts the most specific part first, so the common name leads the line.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  // data points into the BIO's memory and has no terminator, so it is copied by length before the
  // BIO is freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string("(empty name)");
}

// Runs from the files through the trusted CAs and the loading to our certificate's usage, dates
// and chain. Trouble with a file or the CAs does not stop it, so one run shows as much as
// possible; it ends early only when there are no credentials or they do not load. The key's
// context, leaf and type reach loaded only on the way to the last return.
bool checkCredentials(const CallSettings& settings, const Account* other, Findings* findings,
                      LoadedCredentials* loaded) {
  const Credentials& c = settings.credentials;
  bool filesOk = true;
  if (c.kind == Credentials::Kind::kPkcs12) {
    // The call stands left of filesOk here and below, so that each file named is checked even
    // after an earlier one has failed.
    filesOk = checkFile(c.certFile, "PKCS#12 file", other, findings) && filesOk;
  } else if (c.kind == Credentials::Kind::kPemFile) {
    filesOk = checkFile(c.certFile, "certificate file", other, findings) && filesOk;
  }
  if (!c.keyFile.empty()) filesOk = checkFile(c.keyFile, "key file", other, findings) && filesOk;
  if (!settings.trust.caFile.empty()) {
    filesOk = checkFile(settings.trust.caFile, "CA file", other, findings) && filesOk;
  }

  Failure failure;
  loaded->trust = settings.trust.isDefault() ? newDefaultTrustStore()
                                             : loadTrust(settings.trust, &failure);
  if (!loaded->trust) {
    // newDefaultTrustStore is given no failure to fill, so an empty message means that the default
    // locations were at fault. The function goes on without a store, and the last line then
    // returns false.
    findings->add(CVSSL_FINDING_TRUST_UNUSABLE, CVSSL_SEVERITY_ERROR, "trust",
                  failure.message.empty() ? "The default verify locations cannot be used"
                                          : failure.message,
                  "Give a PEM file of the CAs that issued the server's certificate");
  }
  // Comes after the trust check, so the CAs are judged even when no credentials are named.
  if (c.kind == Credentials::Kind::kNone) return false;

  CredentialSource source;
  CredentialBytes bytes;
  // Emptied, so that a message about the CAs is not reported again as one about the credentials.
  failure = Failure();
  if (!source.open(c, &failure) || !source.read(&bytes, &failure)) {
    // The file checks above have said why.
    if (filesOk) {
      findings->add(CVSSL_FINDING_FILE_UNREADABLE, CVSSL_SEVERITY_ERROR, "files", failure.message,
                    "Check the file and the folders on its path");
    }
    return false;
  }
  // In the library context of a key in a token (see key_store.h).
  SslCtxPtr ctx(SSL_CTX_new_ex(source.libraryContext(), nullptr, TLS_client_method()));
  if (!ctx) return false;
  if (loaded->trust) {
    // SSL_CTX_set_cert_store takes over a reference. The extra one keeps loaded->trust valid
    // beside it; without it the store would be freed twice.
    X509_STORE_up_ref(loaded->trust.get());
    SSL_CTX_set_cert_store(ctx.get(), loaded->trust.get());
  }
  bool legacy = false;
  if (!source.load(ctx.get(), bytes, &failure, &legacy)) {
    // bytes is passed along because a PKCS#12 file that did not open is examined again to find out
    // why.
    reportLoadFailure(c, bytes, failure, findings);
    ERR_clear_error();
    return false;
  }
  // The credentials did load, so this is a warning; explainPkcs12 gives the same finding as an
  // error when they did not.
  if (legacy) {
    findings->add(CVSSL_FINDING_PKCS12_LEGACY, CVSSL_SEVERITY_WARNING, "credentials",
                  c.certFile + " is encrypted with " + pkcs12AlgorithmsOf(bytes.cert) +
                      ", legacy algorithms that OpenSSL 3 keeps apart; the library reads it "
                      "in a context of its own, other tools may refuse it",
                  reexportCommand(c.certFile));
  }
  const std::string from = c.kind == Credentials::Kind::kPemText ? "the PEM text given"
                           : c.kind == Credentials::Kind::kKeyUri ? uriForMessages(c.keyUri)
                                                                  : c.certFile;
  // Both pointers are borrowed from ctx and must not be freed here.
  X509* leaf = SSL_CTX_get0_certificate(ctx.get());
  EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx.get());
  if (leaf == nullptr || key == nullptr) return false;
  findings->add(CVSSL_FINDING_CREDENTIALS_LOADED, CVSSL_SEVERITY_OK, "credentials",
                "Key (" + keyText(key) + ") and certificate " +
                    nameLine(X509_get_subject_name(leaf)) + ", issued by " +
                    nameLine(X509_get_issuer_name(leaf)) + ", from " + from + ", are a pair");
  checkUsage(leaf, findings);
  checkDates(leaf, findings);
  loaded->fileChain = certificatesAfterOurs(c, bytes);
  // Without a store there is nothing to verify against, and the trouble with the CAs has already
  // been reported.
  if (loaded->trust) checkChain(leaf, loaded->fileChain, loaded->trust.get(), from, findings);
  if (loaded->trust) {
    findings->add(CVSSL_FINDING_TRUST_LOADED, CVSSL_SEVERITY_OK, "trust",
                  settings.trust.isDefault()
                      ? std::string("The server's certificate is checked against OpenSSL's "
                                    "default verify locations")
                      : "The server's certificate is checked against " +
                            (settings.trust.caFile.empty() ? settings.trust.caPath
                                                           : settings.trust.caFile));
  }
  loaded->leaf = leaf;
  loaded->keyType = EVP_PKEY_get_base_id(key);
  // Moving the handle leaves the SSL_CTX where it is, so loaded->leaf stays valid for as long as
  // loaded->ctx holds it.
  loaded->ctx = std::move(ctx);
  ERR_clear_error();
  // The credentials are good at this point, so only the trusted CAs can still make the answer
  // false.
  return loaded->trust != nullptr;
}

}  // namespace cvssl_internal
