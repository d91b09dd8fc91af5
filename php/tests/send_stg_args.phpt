--TEST--
send_stg(): argument errors throw before the library is loaded
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('no-library'); ?>
--ENV--
LD_LIBRARY_PATH=
--FILE--
<?php
/* libcvssl.so is out of reach: a call that got as far as loading it would
 * warn and return the loader's text instead of throwing. */
$calls = [
	'3 arguments' => ['<r/>', 'c.pem', '127.0.0.1'],
	'5 arguments' => ['<r/>', 'c.pem', '127.0.0.1', 443, 1],
	'array request' => [['<r/>'], 'c.pem', '127.0.0.1', 443],
	'string port' => ['<r/>', 'c.pem', '127.0.0.1', 'https'],
	'NUL in request' => ["<r/>\0tail", 'c.pem', '127.0.0.1', 443],
	'NUL in path' => ['<r/>', "c.pem\0.txt", '127.0.0.1', 443],
	'NUL in host' => ['<r/>', 'c.pem', "127.0.0.1\0evil", 443],
	'port 0' => ['<r/>', 'c.pem', '127.0.0.1', 0],
	'port -1' => ['<r/>', 'c.pem', '127.0.0.1', -1],
	'port 65536' => ['<r/>', 'c.pem', '127.0.0.1', 65536],
];
foreach ($calls as $name => $args) {
	try {
		var_dump(send_stg(...$args));
	} catch (Throwable $e) {
		echo $name, ': ', get_class($e), ': ', $e->getMessage(), "\n";
	}
}

/* The ends of the port range pass the checks and reach the loader. */
echo "port 1 and 65535:\n";
var_dump(send_stg('<r/>', 'c.pem', '127.0.0.1', 1));
var_dump(send_stg('<r/>', 'c.pem', '127.0.0.1', 65535));

/* Every kind of value in every position, and every short count. PHP's
 * coercive typing decides what passes: scalars convert to the parameter's
 * type (null and lossy floats with a deprecation), arrays and objects
 * without __toString are refused. A value that passes reaches the loader. */
class RequestText { public function __toString(): string { return '<r/>'; } }
$loaderText = '<r_error>libcvssl.so: cannot open shared object file: No such file or directory</r_error>';
$notices = [];
set_error_handler(function (int $no, string $msg) use (&$notices): bool {
	if ($no !== E_WARNING || strpos($msg, 'libcvssl.so: cannot open') === false) {
		$notices[] = ($no === E_DEPRECATED ? 'Deprecated: ' : "error $no: ") . $msg;
	}
	return true;
});
$valid = ['<r/>', 'c.pem', '127.0.0.1', 443];
$kinds = [
	'null' => null,
	'float' => 1.5,
	'true' => true,
	'false' => false,
	'array' => [],
	'object' => new stdClass(),
	'stringable' => new RequestText(),
];
$calls = [];
for ($n = 0; $n <= 2; $n++) {
	$calls["$n arguments"] = array_slice($valid, 0, $n);
}
foreach ([1, 2, 3, 4] as $position) {
	foreach ($kinds as $kind => $value) {
		$args = $valid;
		$args[$position - 1] = $value;
		$calls["$kind #$position"] = $args;
	}
}
/* Ports beyond a C int must not wrap into the range (2^32 + 1 would become 1). */
foreach (['443.0' => 443.0, '1e20' => 1e20, 'NAN' => NAN, "'443'" => '443',
          '2**32+1' => 4294967297, 'PHP_INT_MAX' => PHP_INT_MAX] as $kind => $port) {
	$calls["$kind #4"] = ['<r/>', 'c.pem', '127.0.0.1', $port];
}
foreach ($calls as $name => $args) {
	$notices = [];
	try {
		$result = send_stg(...$args);
		$outcome = $result === $loaderText ? 'accepted' : var_export($result, true);
	} catch (Throwable $e) {
		$outcome = get_class($e) . ': ' . $e->getMessage();
	}
	echo $name, ': ', $outcome, "\n";
	foreach ($notices as $notice) {
		echo '  ', $notice, "\n";
	}
}
?>
--EXPECTF--
3 arguments: ArgumentCountError: send_stg() expects exactly 4 arguments, 3 given
5 arguments: ArgumentCountError: send_stg() expects exactly 4 arguments, 5 given
array request: TypeError: send_stg(): Argument #1 ($request) must be of type string, array given
string port: TypeError: send_stg(): Argument #4 ($port) must be of type int, string given
NUL in request: ValueError: send_stg(): Argument #1 ($request) must not contain any null bytes
NUL in path: ValueError: send_stg(): Argument #2 ($certKeyFile) must not contain any null bytes
NUL in host: ValueError: send_stg(): Argument #3 ($host) must not contain any null bytes
port 0: ValueError: send_stg(): Argument #4 ($port) must be between 1 and 65535
port -1: ValueError: send_stg(): Argument #4 ($port) must be between 1 and 65535
port 65536: ValueError: send_stg(): Argument #4 ($port) must be between 1 and 65535
port 1 and 65535:

Warning: send_stg(): libcvssl.so: cannot open shared object file: No such file or directory in %s on line %d
string(89) "<r_error>libcvssl.so: cannot open shared object file: No such file or directory</r_error>"

Warning: send_stg(): libcvssl.so: cannot open shared object file: No such file or directory in %s on line %d
string(89) "<r_error>libcvssl.so: cannot open shared object file: No such file or directory</r_error>"
0 arguments: ArgumentCountError: send_stg() expects exactly 4 arguments, 0 given
1 arguments: ArgumentCountError: send_stg() expects exactly 4 arguments, 1 given
2 arguments: ArgumentCountError: send_stg() expects exactly 4 arguments, 2 given
null #1: accepted
  Deprecated: send_stg(): Passing null to parameter #1 ($request) of type string is deprecated
float #1: accepted
true #1: accepted
false #1: accepted
array #1: TypeError: send_stg(): Argument #1 ($request) must be of type string, array given
object #1: TypeError: send_stg(): Argument #1 ($request) must be of type string, stdClass given
stringable #1: accepted
null #2: accepted
  Deprecated: send_stg(): Passing null to parameter #2 ($certKeyFile) of type string is deprecated
float #2: accepted
true #2: accepted
false #2: accepted
array #2: TypeError: send_stg(): Argument #2 ($certKeyFile) must be of type string, array given
object #2: TypeError: send_stg(): Argument #2 ($certKeyFile) must be of type string, stdClass given
stringable #2: accepted
null #3: accepted
  Deprecated: send_stg(): Passing null to parameter #3 ($host) of type string is deprecated
float #3: accepted
true #3: accepted
false #3: accepted
array #3: TypeError: send_stg(): Argument #3 ($host) must be of type string, array given
object #3: TypeError: send_stg(): Argument #3 ($host) must be of type string, stdClass given
stringable #3: accepted
null #4: ValueError: send_stg(): Argument #4 ($port) must be between 1 and 65535
  Deprecated: send_stg(): Passing null to parameter #4 ($port) of type int is deprecated
float #4: accepted
  Deprecated: Implicit conversion from float 1.5 to int loses precision
true #4: accepted
false #4: ValueError: send_stg(): Argument #4 ($port) must be between 1 and 65535
array #4: TypeError: send_stg(): Argument #4 ($port) must be of type int, array given
object #4: TypeError: send_stg(): Argument #4 ($port) must be of type int, stdClass given
stringable #4: TypeError: send_stg(): Argument #4 ($port) must be of type int, RequestText given
443.0 #4: accepted
1e20 #4: TypeError: send_stg(): Argument #4 ($port) must be of type int, float given
NAN #4: TypeError: send_stg(): Argument #4 ($port) must be of type int, float given
'443' #4: accepted
2**32+1 #4: ValueError: send_stg(): Argument #4 ($port) must be between 1 and 65535
PHP_INT_MAX #4: ValueError: send_stg(): Argument #4 ($port) must be between 1 and 65535
