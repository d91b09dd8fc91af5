--TEST--
send_stg(): argument errors throw before the library is loaded
--EXTENSIONS--
First Module
--SKIPIF--
<?php
if (strpos(shell_exec('/sbin/ldconfig -p 2>/dev/null') ?? '', 'libcvssl.so ') !== false) {
	die('skip libcvssl.so is installed system-wide, so it cannot be made unfindable');
}
?>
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
