<?php

/** @generate-class-entries */

namespace {

/**
 * Runs one transaction with the server at $host:$port over TLS, authenticating
 * with the private key and certificate in the PEM file $certKeyFile, and
 * returns the server's reply or a text of the form "<r_error>...</r_error>".
 */
function send_stg(string $request, string $certKeyFile, string $host, int $port): string {}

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
    /** libcvssl.so could not be loaded (not a code of the library). */
    case LoadFailed = 100;
}

/**
 * Our private key and certificate. What it holds (file names, PEM text,
 * pass-phrase) stays inside the object: it shows in no dump and cannot be
 * serialized or cloned.
 *
 * @strict-properties
 * @not-serializable
 */
final class Credentials
{
    private function __construct() {}

    /** Certificate (and chain) in $certFile, the key in $keyFile or, without one, in $certFile. */
    public static function fromPemFile(string $certFile, ?string $keyFile = null, #[\SensitiveParameter] ?string $passphrase = null): Credentials {}

    /** The same from PEM text in memory. */
    public static function fromPem(string $certPem, #[\SensitiveParameter] ?string $keyPem = null, #[\SensitiveParameter] ?string $passphrase = null): Credentials {}

    /** Key, certificate and chain in a PKCS#12 file. */
    public static function fromPkcs12File(string $file, #[\SensitiveParameter] ?string $passphrase = null): Credentials {}

    /** Loads the credentials and describes our certificate; throws CredentialException when they cannot be used. */
    public function certificate(): CertificateInfo {}
}

/**
 * How an exchange is made. Every option left null takes its default: the
 * cvssl.cafile / cvssl.capath settings (OpenSSL's default locations when
 * those are empty), the host connected to as peer name, PHP's
 * default_socket_timeout as time limit. Times are in seconds; a negative
 * time means no limit.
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
    public readonly bool $sessionResumption;

    public function __construct(
        ?string $caFile = null, ?string $caPath = null, ?string $peerName = null,
        ?float $timeout = null, ?float $connectTimeout = null,
        array $pins = [], TlsVersion $minVersion = TlsVersion::Tls12, ReplyEnd $replyEnd = ReplyEnd::Close,
        int $maxReplyBytes = 1048576, bool $sessionResumption = true) {}
}

/**
 * Sends requests with one set of credentials and options.
 *
 * @strict-properties
 * @not-serializable
 */
final class Client
{
    public function __construct(Credentials $credentials, ?Options $options = null) {}

    /** One exchange: the server's reply, or an exception of this namespace that says what failed. */
    public function send(string $request, string $host, int $port): Reply {}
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

    private function __construct() {}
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

/** No reply, a reply over the maximum, or a rejection. */
class ReplyException extends Exception {}

/** The failure of the last send_stg() of this request, null after a success. */
function last_error(): ?Failure {}

}
