--TEST--
Cvssl\Options and Cvssl\Client::send(): argument errors are TypeError / ValueError; Options shows what it holds
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('library'); ?>
--FILE--
<?php
use Cvssl\{Client, Credentials, Options, ReplyEnd, TlsVersion};

$pin = 'sha256//' . base64_encode(str_repeat("\x5a", 32));
$client = new Client(Credentials::fromPemFile('client.pem'));
$cases = [
	'zero byte in caFile' => fn() => new Options(caFile: "ca\0.pem"),
	'empty caPath' => fn() => new Options(caPath: ''),
	'zero byte in peerName' => fn() => new Options(peerName: "tx\0.example"),
	'timeout NAN' => fn() => new Options(timeout: NAN),
	'pin of another hash' => fn() => new Options(pins: ['sha1//' . base64_encode(str_repeat('a', 20))]),
	'pin of 31 bytes' => fn() => new Options(pins: ['sha256//' . base64_encode(str_repeat('a', 31))]),
	'pin not base64' => fn() => new Options(pins: [$pin, 'sha256//not*base64*at*all']),
	'pin not a string' => fn() => new Options(pins: [42]),
	/* Pins that PHP's own base64 decoding takes and the library does not. */
	'pin unpadded' => fn() => new Options(pins: [rtrim($pin, '=')]),
	'pin with a newline' => fn() => new Options(pins: [substr($pin, 0, 30) . "\n" . substr($pin, 30)]),
	'pin with a trailing newline' => fn() => new Options(pins: [$pin . "\n"]),
	'pin of 33 bytes' => fn() => new Options(pins: ['sha256//' . base64_encode(str_repeat('a', 33))]),
	'two pins in one string' => fn() => new Options(pins: ["$pin;$pin"]),
	'pin with a zero byte' => fn() => new Options(pins: [$pin . "\0"]),
	'PEM text as caFile' => fn() => new Options(caFile: "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"),
	'sessionResumption not a bool' => fn() => new Options(sessionResumption: []),
	'maxReplyBytes 0' => fn() => new Options(maxReplyBytes: 0),
	'minVersion of another enum' => fn() => new Options(minVersion: ReplyEnd::Close),
	'constructed twice' => fn() => (new Options())->__construct(),
	'port 0' => fn() => $client->send('<r/>', 'localhost', 0),
	'port 65536' => fn() => $client->send('<r/>', 'localhost', 65536),
	'zero byte in host' => fn() => $client->send('<r/>', "local\0host", 443),
	'empty host' => fn() => $client->send('<r/>', '', 443),
	'Client without Credentials' => fn() => new Client(new Options()),
	'Reply made by a script' => fn() => new Cvssl\Reply(),
];
foreach ($cases as $name => $f) {
	try {
		$f();
		echo "$name: no exception\n";
	} catch (Throwable $e) {
		echo "$name: ", get_class($e), ': ', $e->getMessage(), "\n";
	}
}

var_dump(new Options('/etc/app/ca.pem', null, 'tx.example.com', 2.5, -1.0, ['a' => $pin],
	TlsVersion::Tls13, ReplyEnd::FirstRead, 4096, false, true, true));
$defaults = new Options();
var_dump($defaults->timeout, $defaults->pins, $defaults->minVersion, $defaults->replyEnd,
	$defaults->maxReplyBytes, $defaults->sessionResumption, $defaults->uncleanCloseEndsReply,
	$defaults->tcpFastOpen);
/* null leaves either to its default: the ini setting, the library's. */
$nulls = new Options(sessionResumption: null, uncleanCloseEndsReply: null);
var_dump($nulls->sessionResumption, $nulls->uncleanCloseEndsReply);

/* The codes are the library's, and LoadFailed lies outside them. */
echo implode(' ', array_map(fn($c) => "$c->name=$c->value", Cvssl\ErrorCode::cases())), "\n";
echo implode(' ', array_map(fn($c) => $c->value, Cvssl\Phase::cases())), "\n";
echo implode(' ', array_map(fn($c) => "$c->name=$c->value", Cvssl\RequestSent::cases())), "\n";
?>
--EXPECTF--
zero byte in caFile: ValueError: Cvssl\Options::__construct(): Argument #1 ($caFile) must not contain any null bytes
empty caPath: ValueError: Cvssl\Options::__construct(): Argument #2 ($caPath) must not be empty
zero byte in peerName: ValueError: Cvssl\Options::__construct(): Argument #3 ($peerName) must not contain any null bytes
timeout NAN: ValueError: Cvssl\Options::__construct(): Argument #4 ($timeout) must be a number
pin of another hash: ValueError: Cvssl\Options::__construct(): Argument #6 ($pins) must contain pins of the form "sha256//<base64 of 32 bytes>"
pin of 31 bytes: ValueError: Cvssl\Options::__construct(): Argument #6 ($pins) must contain pins of the form "sha256//<base64 of 32 bytes>"
pin not base64: ValueError: Cvssl\Options::__construct(): Argument #6 ($pins) must contain pins of the form "sha256//<base64 of 32 bytes>"
pin not a string: TypeError: Cvssl\Options::__construct(): Argument #6 ($pins) must contain only strings, int given
pin unpadded: ValueError: Cvssl\Options::__construct(): Argument #6 ($pins) must contain pins of the form "sha256//<base64 of 32 bytes>"
pin with a newline: ValueError: Cvssl\Options::__construct(): Argument #6 ($pins) must contain pins of the form "sha256//<base64 of 32 bytes>"
pin with a trailing newline: ValueError: Cvssl\Options::__construct(): Argument #6 ($pins) must contain pins of the form "sha256//<base64 of 32 bytes>"
pin of 33 bytes: ValueError: Cvssl\Options::__construct(): Argument #6 ($pins) must contain pins of the form "sha256//<base64 of 32 bytes>"
two pins in one string: ValueError: Cvssl\Options::__construct(): Argument #6 ($pins) must contain pins of the form "sha256//<base64 of 32 bytes>"
pin with a zero byte: ValueError: Cvssl\Options::__construct(): Argument #6 ($pins) must contain pins of the form "sha256//<base64 of 32 bytes>"
PEM text as caFile: ValueError: Cvssl\Options::__construct(): Argument #1 ($caFile) must be a path, but PEM text was given where a path was expected
sessionResumption not a bool: TypeError: Cvssl\Options::__construct(): Argument #10 ($sessionResumption) must be of type ?bool, array given
maxReplyBytes 0: ValueError: Cvssl\Options::__construct(): Argument #9 ($maxReplyBytes) must be greater than 0
minVersion of another enum: TypeError: Cvssl\Options::__construct(): Argument #7 ($minVersion) must be of type Cvssl\TlsVersion, Cvssl\ReplyEnd given
constructed twice: Error: Cannot modify readonly property Cvssl\Options::$caFile
port 0: ValueError: Cvssl\Client::send(): Argument #3 ($port) must be between 1 and 65535
port 65536: ValueError: Cvssl\Client::send(): Argument #3 ($port) must be between 1 and 65535
zero byte in host: ValueError: Cvssl\Client::send(): Argument #2 ($host) must not contain any null bytes
empty host: ValueError: Cvssl\Client::send(): Argument #2 ($host) must not be empty
Client without Credentials: TypeError: Cvssl\Client::__construct(): Argument #1 ($credentials) must be of type Cvssl\Credentials, Cvssl\Options given
Reply made by a script: Error: Call to private Cvssl\Reply::__construct() from global scope
object(Cvssl\Options)#%d (21) {
  ["caFile"]=>
  string(15) "/etc/app/ca.pem"
  ["caPath"]=>
  NULL
  ["peerName"]=>
  string(14) "tx.example.com"
  ["timeout"]=>
  float(2.5)
  ["connectTimeout"]=>
  float(-1)
  ["pins"]=>
  array(1) {
    [0]=>
    string(52) "sha256//WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo="
  }
  ["minVersion"]=>
  enum(Cvssl\TlsVersion::Tls13)
  ["replyEnd"]=>
  enum(Cvssl\ReplyEnd::FirstRead)
  ["maxReplyBytes"]=>
  int(4096)
  ["sessionResumption"]=>
  bool(false)
  ["uncleanCloseEndsReply"]=>
  bool(true)
  ["tcpFastOpen"]=>
  bool(true)
  ["expiryWarningDays"]=>
  NULL
  ["groups"]=>
  NULL
  ["requirePostQuantum"]=>
  bool(false)
  ["maxVersion"]=>
  NULL
  ["ciphers"]=>
  NULL
  ["tls13Ciphersuites"]=>
  NULL
  ["crlFile"]=>
  NULL
  ["crlCheck"]=>
  NULL
  ["ocsp"]=>
  NULL
}
NULL
array(0) {
}
enum(Cvssl\TlsVersion::Tls12)
enum(Cvssl\ReplyEnd::Close)
int(1048576)
NULL
bool(false)
bool(false)
NULL
NULL
BadOption=1 Library=2 Credentials=3 Passphrase=4 Trust=5 Resolve=6 Connect=7 Timeout=8 PeerVerification=9 CertificateRejected=10 PinMismatch=11 Protocol=12 Write=13 Read=14 NoReply=15 ReplyTooLarge=16 ReplyRejected=17 OutOfMemory=18 Internal=19 ReplyTruncated=20 LoadFailed=100
none load credentials trust resolve connect handshake write read reply
None=0 Partial=1 All=2
