--TEST--
Cvssl: libcvssl.so not found: the classes throw a load failure, send_stg() answers as before, last_error() tells
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('no-library'); ?>
--ENV--
LD_LIBRARY_PATH=
--FILE--
<?php
use Cvssl\{Client, Credentials, Options};

/* Without the library, pins are checked by PHP alone: one the library
 * would refuse (unpadded) is taken, and the exchange reports the load
 * failure. */
$pin = rtrim('sha256//' . base64_encode(str_repeat("\x5a", 32)), '=');
$credentials = Credentials::fromPemFile('client.pem');
foreach ([fn() => (new Client($credentials))->send('<r/>', '127.0.0.1', 443), fn() => $credentials->certificate(),
		fn() => (new Client($credentials, new Options(pins: [$pin])))->send('<r/>', '127.0.0.1', 443)] as $f) {
	try {
		$f();
	} catch (Cvssl\Exception $e) {
		echo get_class($e), ' ', $e->getCode(), ': ', $e->getMessage(), "\n";
		var_dump($e->failure->code, $e->failure->phase, $e->failure->legacyText);
		/* Made by the extension: nothing was sent. */
		var_dump($e->failure->requestSent, $e->failure->requestMayHaveArrived(), $e->failure->partialBody);
	}
}

var_dump(Cvssl\last_error());
$reply = send_stg('<r/>', 'client.pem', '127.0.0.1', 443);
$failure = Cvssl\last_error();
var_dump($failure->code, $failure->legacyText === $reply, $failure->requestSent, $failure->requestMayHaveArrived());
?>
--EXPECTF--
Cvssl\Exception 100: libcvssl.so: cannot open shared object file: No such file or directory
enum(Cvssl\ErrorCode::LoadFailed)
enum(Cvssl\Phase::Load)
string(89) "<r_error>libcvssl.so: cannot open shared object file: No such file or directory</r_error>"
enum(Cvssl\RequestSent::None)
bool(false)
string(0) ""
Cvssl\Exception 100: libcvssl.so: cannot open shared object file: No such file or directory
enum(Cvssl\ErrorCode::LoadFailed)
enum(Cvssl\Phase::Load)
string(89) "<r_error>libcvssl.so: cannot open shared object file: No such file or directory</r_error>"
enum(Cvssl\RequestSent::None)
bool(false)
string(0) ""
Cvssl\Exception 100: libcvssl.so: cannot open shared object file: No such file or directory
enum(Cvssl\ErrorCode::LoadFailed)
enum(Cvssl\Phase::Load)
string(89) "<r_error>libcvssl.so: cannot open shared object file: No such file or directory</r_error>"
enum(Cvssl\RequestSent::None)
bool(false)
string(0) ""
NULL

Warning: send_stg(): libcvssl.so: cannot open shared object file: No such file or directory in %s on line %d
enum(Cvssl\ErrorCode::LoadFailed)
bool(true)
enum(Cvssl\RequestSent::None)
bool(false)
