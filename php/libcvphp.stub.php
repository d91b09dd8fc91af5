<?php

/** @generate-class-entries */

namespace {

/**
 * Runs one transaction with the server at $host:$port over TLS, authenticating
 * with the private key and certificate in the PEM file $certKeyFile, and
 * returns the server's reply or a text of the form "<r_error>...</r_error>".
 * $certKeyFile is sensitive: PEM text given there by mistake holds a key.
 */
function send_stg(string $request, #[\SensitiveParameter] string $certKeyFile, string $host, int $port): string {}

}

namespace Cvssl {

/** The lowest TLS version an exchange accepts. */
enum TlsVersion
{
    case Tls12;
    case Tls13;
}

/**
 * How the end of the reply is recognised: the server closes the connection,
 * or the first read's data is the whole reply.
 */
enum ReplyEnd
{
    case Close;
    case FirstRead;
}

/**
 * Which certificates of the server's chain the CRLs of Options::$crlFile
 * are checked for: none, the server's own, or every one up to the root.
 */
enum CrlCheck: int
{
    case Off = 0;
    case Leaf = 1;
    case Chain = 2;
}

/**
 * What the server must staple to its handshake: nothing asked for; a valid
 * OCSP response that does not say revoked, when it staples one; such a
 * response, always.
 */
enum Ocsp: int
{
    case Off = 0;
    case IfStapled = 1;
    case Require = 2;
}

/** What the server's stapled OCSP response said (Reply::$ocspStatus). */
enum OcspStatus: int
{
    /** Ocsp::Off: none was asked for. */
    case None = 0;
    /** Asked for, none came (Ocsp::IfStapled). */
    case NotStapled = 1;
    case Good = 2;
    /** The responder does not know the certificate (Ocsp::IfStapled). */
    case Unknown = 3;
    /** A resumed session: checked at the full handshake that made it. */
    case Resumed = 4;
}

/** Where an exchange failed. */
enum Phase: string
{
    /** Before any step, e.g. an option the library refused. */
    case None = "none";
    /** Loading libcvssl.so or setting up the TLS library. */
    case Load = "load";
    case Credentials = "credentials";
    case Trust = "trust";
    case Resolve = "resolve";
    case Connect = "connect";
    case Handshake = "handshake";
    case Write = "write";
    case Read = "read";
    /** A reply arrived but cannot be used. */
    case Reply = "reply";
}

/** What kind of failure; the values are the library's codes. */
enum ErrorCode: int
{
    case BadOption = 1;
    case Library = 2;
    case Credentials = 3;
    case Passphrase = 4;
    case Trust = 5;
    case Resolve = 6;
    case Connect = 7;
    case Timeout = 8;
    case PeerVerification = 9;
    case CertificateRejected = 10;
    case PinMismatch = 11;
    case Protocol = 12;
    case Write = 13;
    case Read = 14;
    case NoReply = 15;
    case ReplyTooLarge = 16;
    case ReplyRejected = 17;
    case OutOfMemory = 18;
    case Internal = 19;
    /** The connection ended inside the reply, without the server's close_notify. */
    case ReplyTruncated = 20;
    /** libcvssl.so could not be loaded (not a code of the library). */
    case LoadFailed = 100;
}

/** How much of the request the TLS layer took before a failure. */
enum RequestSent: int
{
    /** None of it: the server cannot have received it. */
    case None = 0;
    /** A part: the server may have received that part. */
    case Partial = 1;
    case All = 2;
}

/**
 * Our private key and certificate. What it holds (file names, PEM text,
 * pass-phrase) stays inside the object: it shows in no dump and cannot be
 * serialized or cloned. Every argument of the factories is sensitive: the
 * key text and pass-phrases, and the paths too, where PEM text given by
 * mistake would hold a key.
 *
 * @strict-properties
 * @not-serializable
 */
final class Credentials
{
    private function __construct() {}

    /** Certificate (and chain) in $certFile, the key in $keyFile or, without one, in $certFile. */
    public static function fromPemFile(#[\SensitiveParameter] string $certFile, #[\SensitiveParameter] ?string $keyFile = null, #[\SensitiveParameter] ?string $passphrase = null): Credentials {}

    /** The same from PEM text in memory. */
    public static function fromPem(#[\SensitiveParameter] string $certPem, #[\SensitiveParameter] ?string $keyPem = null, #[\SensitiveParameter] ?string $passphrase = null): Credentials {}

    /** Key, certificate and chain in a PKCS#12 file. */
    public static function fromPkcs12File(#[\SensitiveParameter] string $file, #[\SensitiveParameter] ?string $passphrase = null): Credentials {}

    /**
     * The key at $keyUri in a hardware token ("pkcs11:token=pay;object=client;type=private"),
     * opened with the providers of the ini setting cvssl.openssl_conf and the token's $pin; the
     * certificate at $certUriOrFile (a URI, or a PEM file with the chain after it) or, without
     * one, the key's own in its store. Needs libcvssl 3.3 or newer.
     */
    public static function fromUri(#[\SensitiveParameter] string $keyUri, #[\SensitiveParameter] ?string $certUriOrFile = null, #[\SensitiveParameter] ?string $pin = null): Credentials {}

    /** Loads the credentials and describes our certificate; throws CredentialException when they cannot be used. */
    public function certificate(): CertificateInfo {}
}

/**
 * How an exchange is made. Every option left null takes its default: the
 * cvssl.cafile / cvssl.capath settings (OpenSSL's default locations when
 * those are empty), the host connected to as peer name, PHP's
 * default_socket_timeout as time limit, cvssl.session_resumption for
 * resumption. Times are in seconds; a negative time means no limit.
 * $uncleanCloseEndsReply accepts a TCP close after whole records as the end
 * of the reply, for servers that never send close_notify (null: the
 * library's default, off). $tcpFastOpen sends the handshake's first
 * message with the connection's SYN to a server met before (one round trip
 * less), falling back to a plain connection where the server or the path
 * refuses it; the request itself always waits for the finished handshake.
 * $expiryWarningDays: a Reply warns of our certificates and the server's
 * that expire within this many days (null: cvssl.expiry_warning_days; 0:
 * never).
 * $groups names the key exchange groups to offer, most wanted first, in
 * OpenSSL's list form ("X25519MLKEM768:X25519"; the ML-KEM groups need
 * OpenSSL 3.5 or newer). $requirePostQuantum: an exchange whose key
 * exchange used no post-quantum (ML-KEM) group fails after the handshake,
 * before any request byte is sent (needs OpenSSL 3.5 or newer). $maxVersion
 * caps the TLS version (null: the newest OpenSSL offers; not below
 * $minVersion). $ciphers (TLS 1.2, OpenSSL's cipher list form) and
 * $tls13Ciphersuites (TLS 1.3, ":" between the suites) can only narrow what
 * the library allows (security level 2): a list that leaves nothing usable
 * fails the exchange. Null: OpenSSL's defaults.
 * $crlFile (a PEM file of CRLs) with $crlCheck, and $ocsp, refuse a revoked
 * server certificate in the handshake, before any request byte is sent
 * (PeerVerificationException); null: cvssl.crl_file, cvssl.crl_check and
 * cvssl.ocsp. A CRL check needs a CRL file and a CRL file needs a check.
 * Unserialized Options are checked as constructed ones are.
 *
 * @strict-properties
 */
final class Options
{
    public readonly ?string $caFile;
    public readonly ?string $caPath;
    public readonly ?string $peerName;
    public readonly ?float $timeout;
    public readonly ?float $connectTimeout;
    public readonly array $pins;
    public readonly TlsVersion $minVersion;
    public readonly ReplyEnd $replyEnd;
    public readonly int $maxReplyBytes;
    public readonly ?bool $sessionResumption;
    public readonly ?bool $uncleanCloseEndsReply;
    public readonly bool $tcpFastOpen;
    public readonly ?int $expiryWarningDays;
    public readonly ?string $groups;
    public readonly bool $requirePostQuantum;
    public readonly ?TlsVersion $maxVersion;
    public readonly ?string $ciphers;
    public readonly ?string $tls13Ciphersuites;
    public readonly ?string $crlFile;
    public readonly ?CrlCheck $crlCheck;
    public readonly ?Ocsp $ocsp;

    public function __construct(
        ?string $caFile = null, ?string $caPath = null, ?string $peerName = null,
        ?float $timeout = null, ?float $connectTimeout = null,
        array $pins = [], TlsVersion $minVersion = TlsVersion::Tls12, ReplyEnd $replyEnd = ReplyEnd::Close,
        int $maxReplyBytes = 1048576, ?bool $sessionResumption = null, ?bool $uncleanCloseEndsReply = false,
        bool $tcpFastOpen = false, ?int $expiryWarningDays = null, ?string $groups = null,
        bool $requirePostQuantum = false, ?TlsVersion $maxVersion = null, ?string $ciphers = null,
        ?string $tls13Ciphersuites = null, ?string $crlFile = null, ?CrlCheck $crlCheck = null,
        ?Ocsp $ocsp = null) {}

    public function __serialize(): array {}

    public function __unserialize(array $data): void {}
}

/**
 * Sends requests with one set of credentials and options. $logger, when
 * given, is told the warnings of each Reply (Reply::$warnings): an object
 * with a method warning(string $message, array $context = []), as a PSR-3
 * logger has, or a callable that takes the same two arguments. The context
 * holds the host and port of the exchange. Each warning is told once an
 * hour for the same credentials, in each PHP process (thread, where
 * threaded); Reply::$warnings always has them all.
 *
 * @strict-properties
 * @not-serializable
 */
final class Client
{
    public function __construct(Credentials $credentials, ?Options $options = null, object|callable|null $logger = null) {}

    /** One exchange: the server's reply, or an exception of this namespace that says what failed. */
    public function send(string $request, string $host, int $port): Reply {}

    /**
     * Many exchanges from this thread at once, at most $concurrency of them
     * on the network together, each run as send() runs it. Each item is an
     * array [request, host, port] or ['request' => ..., 'host' => ...,
     * 'port' => ...], its values of exactly those types (no conversion);
     * every item is checked before anything is sent, and a key that a
     * generator repeats is a ValueError. The result has the keys of $items
     * in their order: a Reply for each exchange that succeeded, a Failure
     * for each one that did not; an exchange's failure is never thrown.
     * $timeout bounds the whole batch in seconds (null: only each exchange's
     * own limit, which starts when the exchange does). last_error() is left
     * as it was.
     *
     * @return array<int|string, Reply|Failure>
     */
    public function sendAll(iterable $items, int $concurrency = 32, ?float $timeout = null): array {}

    /**
     * Checks what send() to $host:$port would meet, with this client's
     * credentials and options, in the order a person would check by hand:
     * the files and what they hold, the trust, the name and each address,
     * then TLS (the versions the server accepts, its certificate, what it
     * asks of ours, its verdict on ours). It connects and shakes hands but
     * never sends a request, so it can never cause a transaction. What it
     * finds is in the Diagnosis, never thrown; only a diagnosis that cannot
     * run at all (the library cannot be loaded or is older than 3.2, an
     * option is refused, out of memory) throws, as send() would.
     */
    public function diagnose(string $host, int $port): Diagnosis {}
}

/** @strict-properties */
final class CertificateInfo
{
    public readonly string $subject;
    public readonly string $issuer;
    public readonly string $serial;
    public readonly \DateTimeImmutable $notBefore;
    public readonly \DateTimeImmutable $notAfter;
    public readonly string $sha256;
    /**
     * Credentials::certificate() only: the PKCS#12 file is encrypted with
     * the legacy algorithms of older tools (RC2, 3DES). It still works;
     * re-exporting it with current algorithms is wise (see cvssl-doctor).
     */
    public readonly bool $legacyContainer;

    private function __construct() {}
}

/**
 * How long each phase of an exchange took, in seconds; -1.0 for a phase it
 * never reached (or that the library does not report). What lies between
 * the phases (loading credentials, reading the rest of the reply) counts
 * in $total only.
 *
 * @strict-properties
 */
final class Timings
{
    public readonly float $resolve;
    public readonly float $connect;
    /** The TLS handshake, a second one after a refused resumption included. */
    public readonly float $handshake;
    public readonly float $write;
    /** From the request written to the first byte of the reply. */
    public readonly float $firstByte;
    public readonly float $total;

    private function __construct() {}
}

/** @strict-properties */
final class Reply
{
    public readonly string $body;
    public readonly string $protocol;
    public readonly string $cipher;
    public readonly bool $resumed;
    public readonly float $seconds;
    public readonly CertificateInfo $peerCertificate;
    /** Whether the reply ended with the server's close_notify, not a TCP close. */
    public readonly bool $cleanClose;
    public readonly Timings $timings;
    /** The server address used, "127.0.0.1:7443" or "[::1]:7443". */
    public readonly string $address;
    /** The key exchange's group, e.g. "X25519"; "" when none was negotiated. */
    public readonly string $group;
    /**
     * The server's chain, leaf first (the leaf is $peerCertificate): as the
     * handshake verified it, up to the trusted root, or as a resumed
     * session kept it.
     * @var list<CertificateInfo>
     */
    public readonly array $peerChain;
    /**
     * What did not stop the exchange but needs attention: certificates that
     * expire soon, a key log file that is not used, each one sentence.
     * @var list<string>
     */
    public readonly array $warnings;
    /** What the server's stapled OCSP response said. */
    public readonly OcspStatus $ocspStatus;

    private function __construct() {}
}

/** @strict-properties */
final class Failure
{
    public readonly ErrorCode $code;
    public readonly Phase $phase;
    public readonly string $message;
    /** The "<r_error>...</r_error>" text send_stg() gives for this failure. */
    public readonly string $legacyText;
    /** The TLS alert the server sent, e.g. "unknown ca". */
    public readonly ?string $tlsAlert;
    /** OpenSSL's verify result of the server certificate, 0 for none. */
    public readonly int $verifyResult;
    public readonly ?string $verifyReason;
    public readonly ?string $openSslErrors;
    /** The server address tried last. */
    public readonly ?string $address;
    /** How much of the request went out; None for failures of the extension itself. */
    public readonly RequestSent $requestSent;
    /** The bytes of the reply that came before the failure, "" when none. */
    public readonly string $partialBody;
    /** How far the exchange came: -1.0 for each phase it never reached. */
    public readonly Timings $timings;
    private readonly bool $mayHaveArrived;

    private function __construct() {}

    /**
     * Whether the server may have received and acted on the request: only
     * when false is the exchange safe to repeat.
     */
    public function requestMayHaveArrived(): bool {}
}

/** How much a finding of a Diagnosis matters. */
enum Severity: int
{
    /** Checked and fine. */
    case Ok = 0;
    /** Worth knowing, no trouble. */
    case Info = 1;
    /** Works now, may not for long or everywhere. */
    case Warning = 2;
    /** A transaction would fail for this. */
    case Error = 3;
}

/**
 * What a finding of a Diagnosis is about; the values are the library's
 * codes. A code that a newer library added shows as Unknown, with the
 * library's message and remedy intact.
 */
enum FindingCode: int
{
    case Unknown = 0;
    case NoCredentials = 100;
    case FileReadable = 101;
    case FileMissing = 102;
    case FileUnreadable = 103;
    case FileNotRegular = 104;
    case CredentialsLoaded = 110;
    case KeyMismatch = 111;
    case PassphraseMissing = 112;
    case PassphraseWrong = 113;
    case Pkcs12Legacy = 114;
    case WrongForm = 115;
    case CredentialsUnusable = 116;
    case ClientCertUsage = 120;
    case ClientCertNoClientAuth = 121;
    case ClientChainComplete = 122;
    case ClientChainIncomplete = 123;
    case ClientChainHasRoot = 124;
    case ClientCertValid = 125;
    case ClientCertExpired = 126;
    case ClientCertNotYetValid = 127;
    case ClientCertExpiresSoon = 128;
    case TrustLoaded = 130;
    case TrustUnusable = 131;
    case Resolved = 200;
    case ResolveFailed = 201;
    case AddressAnswered = 210;
    case AddressRefused = 211;
    case AddressTimedOut = 212;
    case AddressFailed = 213;
    case Tls13Accepted = 300;
    case Tls13Refused = 301;
    case Tls12Accepted = 302;
    case Tls12Refused = 303;
    case NotTls = 304;
    case ServerCertOk = 310;
    case ServerNameMismatch = 311;
    case ServerChainIncomplete = 312;
    case ServerCertExpired = 313;
    case ServerCertNotYetValid = 314;
    case ServerUntrustedRoot = 315;
    case ClockSkew = 316;
    case ServerCertRefused = 317;
    case ServerCertRevoked = 318;
    case ClientCaMatch = 320;
    case ClientCaMismatch = 321;
    case NoClientCertRequest = 322;
    case ClientCaAny = 323;
    case SigalgsMatch = 330;
    case SigalgsMismatch = 331;
    case HandshakeOk = 340;
    case ServerAlert = 341;
    case HandshakeFailed = 342;
    case CertAccepted = 343;
    case CertRefusedAfterHandshake = 344;
    case KeyExchangeNotPostQuantum = 345;
    case TlsOptionsRefused = 346;
    case StageSkipped = 900;
}

/** @strict-properties */
final class Finding
{
    public readonly FindingCode $code;
    public readonly Severity $severity;
    /** What was checked: "files", "credentials", "connect", ... */
    public readonly string $check;
    /** What was found, in one or two sentences. */
    public readonly string $message;
    /** What to do about it; "" when there is nothing to do. */
    public readonly string $remedy;

    private function __construct() {}
}

/**
 * What Client::diagnose() found.
 *
 * @strict-properties
 */
final class Diagnosis
{
    /**
     * In the order the checks ran.
     * @var list<Finding>
     */
    public readonly array $findings;
    private readonly bool $wouldSucceed;

    private function __construct() {}

    /** Whether a transaction would succeed: no finding is an Error and the TLS checks ran. */
    public function ok(): bool {}
}

class Exception extends \Exception
{
    public readonly Failure $failure;
}

/** Our key, certificate or pass-phrase cannot be used. */
class CredentialException extends Exception {}

/** The CA file or folder cannot be used. */
class TrustException extends Exception {}

/** The name does not resolve, or no address accepted the connection. */
class ConnectException extends Exception {}

class TimeoutException extends Exception {}

/** The server's certificate was refused; the failure's verifyReason says why. */
class PeerVerificationException extends Exception {}

/** The server refused our certificate; the failure's tlsAlert says how. */
class CertificateRejectedException extends Exception {}

class PinMismatchException extends Exception {}

class ProtocolException extends Exception {}

/** No reply, a reply over the maximum, a rejection, or a reply cut off before its end. */
class ReplyException extends Exception {}

/** The failure of the last send_stg() of this request, null after a success. */
function last_error(): ?Failure {}

}
