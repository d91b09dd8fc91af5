--TEST--
Cvssl\Credentials: what it holds shows in no dump, trace or serialization; no clone
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif(); ?>
--INI--
zend.exception_ignore_args=0
--FILE--
<?php
use Cvssl\Credentials;

/* The secrets are made at run time, so that only a leak puts them in the
 * output. */
$secret = strrev('terces-eht-si-siht');
$keyText = "-----BEGIN PRIVATE KEY-----\n" . base64_encode("key of $secret") . "\n-----END PRIVATE KEY-----\n";
$all = [
	Credentials::fromPemFile('/srv/app/client.pem', '/srv/app/client.key', $secret),
	Credentials::fromPem("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", $keyText, $secret),
	Credentials::fromPkcs12File('/srv/app/client.p12', $secret),
];

ob_start();
foreach ($all as $c) {
	var_dump($c);
	print_r($c);
	var_export($c);
	debug_zval_dump($c);
	var_dump((array) $c, get_object_vars($c), json_encode($c));
	var_dump(new Cvssl\Client($c));
}
$dumps = ob_get_clean();
echo "dumps: ", strlen($dumps) > 0 ? 'made' : 'empty', "\n";
foreach (['pass-phrase' => $secret, 'key text' => base64_encode("key of $secret"), 'file name' => '/srv/app'] as $what => $text) {
	echo "$what in the dumps: ", var_export(str_contains($dumps, $text), true), "\n";
}
var_dump($all[0]);

foreach ([fn() => serialize($all[0]), fn() => unserialize('O:17:"Cvssl\\Credentials":0:{}'),
		fn() => serialize(new Cvssl\Client($all[0])), fn() => clone $all[0], fn() => new Credentials()] as $f) {
	try {
		$f();
		echo "no exception\n";
	} catch (Throwable $e) {
		echo get_class($e), ': ', $e->getMessage(), "\n";
	}
}

/* An argument error thrown beside key material: the trace keeps the
 * arguments that cannot hold any, and every other one only as
 * SensitiveParameterValue. A certificate text may hold the key, and PEM text
 * may be given where a path belongs; the message never quotes it. */
$certAndKey = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n" . $keyText;
foreach ([fn() => Credentials::fromPemFile("bad\0name", null, $secret),
		fn() => Credentials::fromPem('', $keyText, $secret),
		fn() => Credentials::fromPkcs12File('', $secret),
		fn() => Credentials::fromPem($certAndKey, ''),
		fn() => Credentials::fromPemFile($certAndKey),
		fn() => Credentials::fromPemFile('/srv/app/client.crt', $keyText),
		fn() => Credentials::fromPkcs12File("Bag Attributes\n" . $keyText)] as $f) {
	try {
		$f();
		echo "no exception\n";
	} catch (ValueError $e) {
		$frame = $e->getTrace()[0];
		echo $e->getMessage(), "\n";
		echo '  arguments: ', implode(', ', array_map(fn($a) => is_object($a) ? get_class($a) : var_export($a, true), $frame['args'])), "\n";
		$shown = $e->getTraceAsString() . print_r($e->getTrace(), true) . var_export($e->getTrace(), true) . $e;
		echo '  secret shown: ', var_export(str_contains($shown, $secret) || str_contains($shown, base64_encode("key of $secret")), true), "\n";
	}
}

/* send_stg keeps its texts: PEM text given as the key file is a key file
 * that cannot be loaded, and the failure's message does not quote it. */
echo send_stg('<r/>', $keyText, '127.0.0.1', 443), "\n";
$f = Cvssl\last_error();
echo $f->message, "\n";
echo 'secret shown: ', var_export(str_contains(print_r($f, true), $secret) || str_contains(print_r($f, true), base64_encode("key of $secret")), true), "\n";
?>
--EXPECTF--
dumps: made
pass-phrase in the dumps: false
key text in the dumps: false
file name in the dumps: false
object(Cvssl\Credentials)#%d (0) {
}
Exception: Serialization of 'Cvssl\Credentials' is not allowed
Exception: Unserialization of 'Cvssl\Credentials' is not allowed
Exception: Serialization of 'Cvssl\Client' is not allowed
Error: Trying to clone an uncloneable object of class Cvssl\Credentials
Error: Call to private Cvssl\Credentials::__construct() from global scope
Cvssl\Credentials::fromPemFile(): Argument #1 ($certFile) must not contain any null bytes
  arguments: SensitiveParameterValue, SensitiveParameterValue, SensitiveParameterValue
  secret shown: false
Cvssl\Credentials::fromPem(): Argument #1 ($certPem) must not be empty
  arguments: SensitiveParameterValue, SensitiveParameterValue, SensitiveParameterValue
  secret shown: false
Cvssl\Credentials::fromPkcs12File(): Argument #1 ($file) must not be empty
  arguments: SensitiveParameterValue, SensitiveParameterValue
  secret shown: false
Cvssl\Credentials::fromPem(): Argument #2 ($keyPem) must not be empty
  arguments: SensitiveParameterValue, SensitiveParameterValue
  secret shown: false
Cvssl\Credentials::fromPemFile(): Argument #1 ($certFile) must be a path, but PEM text was given where a path was expected
  arguments: SensitiveParameterValue
  secret shown: false
Cvssl\Credentials::fromPemFile(): Argument #2 ($keyFile) must be a path, but PEM text was given where a path was expected
  arguments: SensitiveParameterValue, SensitiveParameterValue
  secret shown: false
Cvssl\Credentials::fromPkcs12File(): Argument #1 ($file) must be a path, but PEM text was given where a path was expected
  arguments: SensitiveParameterValue
  secret shown: false
<r_error>Cannot find/load cert/key file.</r_error>
A PEM text was given where the path of the certificate file was expected
secret shown: false
