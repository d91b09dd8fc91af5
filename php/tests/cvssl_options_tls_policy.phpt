--TEST--
Cvssl\Options(groups, requirePostQuantum, maxVersion, ciphers, tls13Ciphersuites): checked at construction and unserialize(), kept by serialize(), used by the exchange
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Options, ReplyEnd, TlsVersion};

$ca = cv_pki('ca.pem');
$options = new Options(caFile: $ca, groups: 'secp384r1:X25519', requirePostQuantum: true,
	maxVersion: TlsVersion::Tls13, ciphers: 'ECDHE-RSA-AES128-GCM-SHA256',
	tls13Ciphersuites: 'TLS_AES_128_GCM_SHA256');
var_dump($options->groups, $options->requirePostQuantum, $options->maxVersion, $options->ciphers,
	$options->tls13Ciphersuites);
$copy = unserialize(serialize($options));
var_dump($copy == $options);
$defaults = new Options();
var_dump($defaults->groups, $defaults->requirePostQuantum, $defaults->maxVersion);

$refused = [
	'max below min' => fn() => new Options(minVersion: TlsVersion::Tls13, maxVersion: TlsVersion::Tls12),
	'empty groups' => fn() => new Options(groups: ''),
	'zero byte in ciphers' => fn() => new Options(ciphers: "AES128\0NULL"),
	'empty TLS 1.3 list' => fn() => new Options(tls13Ciphersuites: ''),
	'maxVersion of another enum' => fn() => new Options(maxVersion: ReplyEnd::Close),
];
foreach ($refused as $name => $make) {
	try {
		$make();
		echo "$name: accepted\n";
	} catch (Throwable $e) {
		echo "$name: ", get_class($e), ': ', $e->getMessage(), "\n";
	}
}

/* Serialized data as a script could forge it. */
function forged(array $changes): string
{
	$data = array_merge(['caFile' => null, 'minVersion' => TlsVersion::Tls12], $changes);
	return 'O:13:"Cvssl\Options":' . substr(serialize($data), 2);
}
$forged = [
	'requirePostQuantum as an int' => forged(['requirePostQuantum' => 1]),
	'maxVersion as a string' => forged(['maxVersion' => 'Tls12']),
	'max below min' => forged(['minVersion' => TlsVersion::Tls13, 'maxVersion' => TlsVersion::Tls12]),
	'groups with a zero byte' => forged(['groups' => "X25519\0"]),
	'lists kept' => forged(['groups' => 'X25519', 'ciphers' => 'HIGH', 'tls13Ciphersuites' => 'TLS_AES_256_GCM_SHA384']),
];
foreach ($forged as $name => $data) {
	try {
		$o = unserialize($data);
		echo "$name: Options, groups {$o->groups}, ciphers {$o->ciphers}, TLS 1.3 {$o->tls13Ciphersuites}\n";
	} catch (Throwable $e) {
		echo "$name: ", get_class($e), ': ', $e->getMessage(), "\n";
	}
}

/* The exchanges. */
$server = new CvTestServer('echo');
$credentials = Credentials::fromPemFile(cv_pki('client.pem'));
$send = function (Options $o) use ($credentials, $server) {
	return (new Client($credentials, $o))->send('<ping/>', '127.0.0.1', $server->port);
};
$reply = $send(new Options(caFile: $ca, maxVersion: TlsVersion::Tls12, ciphers: 'ECDHE-RSA-CHACHA20-POLY1305'));
echo "TLS 1.2 at most: {$reply->protocol} {$reply->cipher}\n";
$reply = $send(new Options(caFile: $ca, tls13Ciphersuites: 'TLS_CHACHA20_POLY1305_SHA256', groups: 'secp384r1'));
echo "narrowed TLS 1.3: {$reply->protocol} {$reply->cipher} ", strtolower($reply->group), "\n";
foreach (['NULL', 'aNULL', 'eNULL:@SECLEVEL=0'] as $weak) {
	try {
		$send(new Options(caFile: $ca, ciphers: $weak));
		echo "ciphers $weak: accepted\n";
	} catch (Cvssl\Exception $e) {
		echo "ciphers $weak: ", $e->failure->code->name, ', ', $e->failure->requestSent->name, ', names the option: ',
			var_export(str_contains($e->failure->message, "CVSSL_OPT_CIPHERS \"$weak\""), true), "\n";
	}
}
/* A post-quantum key exchange: negotiated with OpenSSL 3.5 and newer; a
 * clean refusal of the option before. */
try {
	$reply = $send(new Options(caFile: $ca, requirePostQuantum: true));
	echo 'post-quantum required: ', str_contains($reply->group, 'MLKEM') ? 'ok (an ML-KEM group)' : $reply->group, "\n";
} catch (Cvssl\Exception $e) {
	echo 'post-quantum required: ', $e->failure->code->name === 'BadOption'
		&& preg_match('/needs OpenSSL 3\.5 or newer.*; this is 3\.[0-4]\./', $e->failure->message)
		? 'ok (refused: this OpenSSL has no ML-KEM)' : cv_describe($e), "\n";
}
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
string(16) "secp384r1:X25519"
bool(true)
enum(Cvssl\TlsVersion::Tls13)
string(27) "ECDHE-RSA-AES128-GCM-SHA256"
string(22) "TLS_AES_128_GCM_SHA256"
bool(true)
NULL
bool(false)
NULL
max below min: ValueError: Cvssl\Options::__construct(): Argument #16 ($maxVersion) must not be below $minVersion
empty groups: ValueError: Cvssl\Options::__construct(): Argument #14 ($groups) must not be empty
zero byte in ciphers: ValueError: Cvssl\Options::__construct(): Argument #17 ($ciphers) must not contain any null bytes
empty TLS 1.3 list: ValueError: Cvssl\Options::__construct(): Argument #18 ($tls13Ciphersuites) must not be empty
maxVersion of another enum: TypeError: Cvssl\Options::__construct(): Argument #16 ($maxVersion) must be of type ?Cvssl\TlsVersion, Cvssl\ReplyEnd given
requirePostQuantum as an int: TypeError: Invalid serialization data for Cvssl\Options: $requirePostQuantum must be of type bool, int given
maxVersion as a string: TypeError: Invalid serialization data for Cvssl\Options: $maxVersion must be of type ?Cvssl\TlsVersion, string given
max below min: ValueError: Invalid serialization data for Cvssl\Options: $maxVersion must not be below $minVersion
groups with a zero byte: ValueError: Invalid serialization data for Cvssl\Options: $groups must not contain any null bytes
lists kept: Options, groups X25519, ciphers HIGH, TLS 1.3 TLS_AES_256_GCM_SHA384
TLS 1.2 at most: TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305
narrowed TLS 1.3: TLSv1.3 TLS_CHACHA20_POLY1305_SHA256 secp384r1
ciphers NULL: BadOption, None, names the option: true
ciphers aNULL: BadOption, None, names the option: true
ciphers eNULL:@SECLEVEL=0: BadOption, None, names the option: true
post-quantum required: ok %s
