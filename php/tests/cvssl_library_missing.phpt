--TEST--
Cvssl: libcvssl.so not found: the classes throw a load failure, send_stg() answers as before, last_error() tells
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('no-library'); ?>
--ENV--
LD_LIBRARY_PATH=
--FILE--
<?php
use Cvssl\{Client, Credentials};

$credentials = Credentials::fromPemFile('client.pem');
foreach ([fn() => (new Client($credentials))->send('<r/>', '127.0.0.1', 443), fn() => $credentials->certificate()] as $f) {
	try {
		$f();
	} catch (Cvssl\Exception $e) {
		echo get_class($e), ' ', $e->getCode(), ': ', $e->getMessage(), "\n";
		var_dump($e->failure->code, $e->failure->phase, $e->failure->legacyText);
	}
}

var_dump(Cvssl\last_error());
$reply = send_stg('<r/>', 'client.pem', '127.0.0.1', 443);
$failure = Cvssl\last_error();
var_dump($failure->code, $failure->legacyText === $reply);
?>
--EXPECTF--
Cvssl\Exception 100: libcvssl.so: cannot open shared object file: No such file or directory
enum(Cvssl\ErrorCode::LoadFailed)
enum(Cvssl\Phase::Load)
string(89) "<r_error>libcvssl.so: cannot open shared object file: No such file or directory</r_error>"
Cvssl\Exception 100: libcvssl.so: cannot open shared object file: No such file or directory
enum(Cvssl\ErrorCode::LoadFailed)
enum(Cvssl\Phase::Load)
string(89) "<r_error>libcvssl.so: cannot open shared object file: No such file or directory</r_error>"
NULL

Warning: send_stg(): libcvssl.so: cannot open shared object file: No such file or directory in %s on line %d
enum(Cvssl\ErrorCode::LoadFailed)
bool(true)
