--TEST--
Cvssl\Options: unserialize() checks what it is given as the constructor does; a round trip keeps every option
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('library'); ?>
--FILE--
<?php
use Cvssl\{Options, ReplyEnd, TlsVersion};

$pin = 'sha256//' . base64_encode(str_repeat("\x5a", 32));
$options = new Options('/etc/app/ca.pem', null, 'tx.example.com', 2.5, null, [$pin],
	TlsVersion::Tls13, ReplyEnd::FirstRead, 4096, false, true, true);
$copy = unserialize(serialize($options));
var_dump($copy == $options, $copy !== $options);

/* Serialized Options as a script could forge them: the properties of a
 * valid object, with one changed. */
function forged(array $changes, array $without = []): string
{
	$valid = [
		'caFile' => null, 'caPath' => null, 'peerName' => null, 'timeout' => 5.0,
		'connectTimeout' => null, 'pins' => [], 'minVersion' => TlsVersion::Tls12,
		'replyEnd' => ReplyEnd::Close, 'maxReplyBytes' => 1048576,
		'sessionResumption' => null, 'uncleanCloseEndsReply' => false, 'tcpFastOpen' => false,
	];
	$data = array_diff_key(array_merge($valid, $changes), array_flip($without));
	return 'O:13:"Cvssl\Options":' . substr(serialize($data), 2);
}

$cases = [
	'as forged, unchanged' => forged([]),
	'timeout NAN' => forged(['timeout' => NAN]),
	'connectTimeout NAN' => forged(['connectTimeout' => NAN]),
	'zero byte in caFile' => forged(['caFile' => "/etc/app/ca.pem\0/tmp/evil.pem"]),
	'zero byte in peerName' => forged(['peerName' => "tx.example.com\0.evil"]),
	'empty caPath' => forged(['caPath' => '']),
	'PEM text as caFile' => forged(['caFile' => "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"]),
	'pin unpadded' => forged(['pins' => [rtrim($pin, '=')]]),
	'pin not a string' => forged(['pins' => [7]]),
	'maxReplyBytes 0' => forged(['maxReplyBytes' => 0]),
	'timeout as a string' => forged(['timeout' => '5']),
	'minVersion of another enum' => forged(['minVersion' => ReplyEnd::Close]),
	'sessionResumption as an int' => forged(['sessionResumption' => 1]),
	'tcpFastOpen null' => forged(['tcpFastOpen' => null]),
	'unknown property' => forged(['evil' => true]),
	'missing properties take the defaults' => forged([], ['timeout', 'pins', 'minVersion', 'replyEnd',
		'maxReplyBytes', 'sessionResumption', 'uncleanCloseEndsReply', 'tcpFastOpen']),
	/* What serialize() made before Options had its own __serialize(). */
	'the former default form' => 'O:13:"Cvssl\Options":1:{s:7:"timeout";d:NAN;}',
];
foreach ($cases as $name => $data) {
	try {
		$o = unserialize($data);
		echo "$name: ", $o instanceof Options ? sprintf('Options, timeout %s, %d pins, %s, %s, %d bytes',
			var_export($o->timeout, true), count($o->pins), $o->minVersion->name, $o->replyEnd->name,
			$o->maxReplyBytes) : var_export($o, true), "\n";
	} catch (Throwable $e) {
		echo "$name: ", get_class($e), ': ', $e->getMessage(), "\n";
	}
}

/* Readonly: the properties of made Options cannot be replaced this way. */
try {
	$options->__unserialize(['timeout' => 1.0]);
} catch (Error $e) {
	echo get_class($e), ': ', $e->getMessage(), "\n";
}
var_dump($options->timeout);
?>
--EXPECT--
bool(true)
bool(true)
as forged, unchanged: Options, timeout 5.0, 0 pins, Tls12, Close, 1048576 bytes
timeout NAN: ValueError: Invalid serialization data for Cvssl\Options: $timeout must be a number
connectTimeout NAN: ValueError: Invalid serialization data for Cvssl\Options: $connectTimeout must be a number
zero byte in caFile: ValueError: Invalid serialization data for Cvssl\Options: $caFile must not contain any null bytes
zero byte in peerName: ValueError: Invalid serialization data for Cvssl\Options: $peerName must not contain any null bytes
empty caPath: ValueError: Invalid serialization data for Cvssl\Options: $caPath must not be empty
PEM text as caFile: ValueError: Invalid serialization data for Cvssl\Options: $caFile must be a path, but PEM text was given where a path was expected
pin unpadded: ValueError: Invalid serialization data for Cvssl\Options: $pins must contain pins of the form "sha256//<base64 of 32 bytes>"
pin not a string: TypeError: Invalid serialization data for Cvssl\Options: $pins must contain only strings, int given
maxReplyBytes 0: ValueError: Invalid serialization data for Cvssl\Options: $maxReplyBytes must be greater than 0
timeout as a string: TypeError: Invalid serialization data for Cvssl\Options: $timeout must be of type ?float, string given
minVersion of another enum: TypeError: Invalid serialization data for Cvssl\Options: $minVersion must be of type Cvssl\TlsVersion, Cvssl\ReplyEnd given
sessionResumption as an int: TypeError: Invalid serialization data for Cvssl\Options: $sessionResumption must be of type ?bool, int given
tcpFastOpen null: TypeError: Invalid serialization data for Cvssl\Options: $tcpFastOpen must be of type bool, null given
unknown property: ValueError: Invalid serialization data for Cvssl\Options: it holds an unknown property
missing properties take the defaults: Options, timeout NULL, 0 pins, Tls12, Close, 1048576 bytes
the former default form: ValueError: Invalid serialization data for Cvssl\Options: $timeout must be a number
Error: Cannot modify readonly property Cvssl\Options::$caFile
float(2.5)
