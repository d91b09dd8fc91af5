--TEST--
Cvssl\Client::sendAll(): wrong arguments throw TypeError / ValueError before anything is sent; an empty batch is an empty array
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif(); ?>
--FILE--
<?php
use Cvssl\{Client, Credentials};

/* A listener that nothing may reach: each batch below starts with a good
 * item for it, and a wrong one later stops the whole batch unsent. */
$listener = stream_socket_server('tcp://127.0.0.1:0');
$port = (int) substr(strrchr(stream_socket_get_name($listener, false), ':'), 1);
$good = ['<r/>', '127.0.0.1', $port];
$client = new Client(Credentials::fromPemFile('client.pem'));

function repeated(array $good): Generator
{
	yield 'k' => $good;
	yield 'k' => $good;
}

function renumbered(array $good): Generator
{
	yield 5 => $good;
	yield '5' => $good;
}

function floatKey(array $good): Generator
{
	yield 1.5 => $good;
}

function throwing(array $good): Generator
{
	yield $good;
	throw new RuntimeException('the source failed');
}

$cases = [
	'not an array' => [[$good, 'x' => '<r/>']],
	'two values' => [[$good, ['<r/>', '127.0.0.1']]],
	'a fourth value' => [[$good, [...$good, 'extra']]],
	'keys mixed' => [[$good, ['<r/>', 'host' => '127.0.0.1', 'port' => $port]]],
	'a misspelt key' => [[$good, ['request' => '<r/>', 'host' => '127.0.0.1', 'prot' => $port]]],
	'request not a string' => [[$good, [42, '127.0.0.1', $port]]],
	'host null' => [[$good, ['<r/>', null, $port]]],
	'port as a string' => [[$good, ['request' => '<r/>', 'host' => '127.0.0.1', 'port' => (string) $port]]],
	'empty host' => [[$good, ['<r/>', '', $port]]],
	'zero byte in host' => [['z' => $good, 'y' => ['<r/>', "127.0.0.1\0.evil", $port]]],
	'port 0' => [[$good, ['<r/>', '127.0.0.1', 0]]],
	'port 65536' => [[$good, ['<r/>', '127.0.0.1', 65536]]],
	'concurrency 0' => [[$good], 0],
	'concurrency 1025' => [[$good], 1025],
	'negative timeout' => [[$good], 32, -0.5],
	'timeout NAN' => [[$good], 32, NAN],
	'not iterable' => ['<r/>'],
	'a key twice' => [repeated($good)],
	'"5" after 5' => [renumbered($good)],
	'a float key' => [floatKey($good)],
	'the generator throws' => [throwing($good)],
];
foreach ($cases as $name => $args) {
	try {
		$client->sendAll(...$args);
		echo "$name: no exception\n";
	} catch (Throwable $e) {
		echo "$name: ", get_class($e), ': ', $e->getMessage(), "\n";
	}
}
$read = [$listener];
$none = null;
var_dump(stream_select($read, $none, $none, 0));

/* Nothing to send: nothing loaded, nothing sent. */
var_dump($client->sendAll([]), $client->sendAll((fn() => yield from [])()));
?>
--EXPECT--
not an array: TypeError: Cvssl\Client::sendAll(): Argument #1 ($items) item "x" must be of type array, string given
two values: ValueError: Cvssl\Client::sendAll(): Argument #1 ($items) item 1 must be [request, host, port] or have exactly the keys request, host and port
a fourth value: ValueError: Cvssl\Client::sendAll(): Argument #1 ($items) item 1 must be [request, host, port] or have exactly the keys request, host and port
keys mixed: ValueError: Cvssl\Client::sendAll(): Argument #1 ($items) item 1 must be [request, host, port] or have exactly the keys request, host and port
a misspelt key: ValueError: Cvssl\Client::sendAll(): Argument #1 ($items) item 1 must be [request, host, port] or have exactly the keys request, host and port
request not a string: TypeError: Cvssl\Client::sendAll(): Argument #1 ($items) item 1 ($request) must be of type string, int given
host null: TypeError: Cvssl\Client::sendAll(): Argument #1 ($items) item 1 ($host) must be of type string, null given
port as a string: TypeError: Cvssl\Client::sendAll(): Argument #1 ($items) item 1 ($port) must be of type int, string given
empty host: ValueError: Cvssl\Client::sendAll(): Argument #1 ($items) item 1 ($host) must not be empty
zero byte in host: ValueError: Cvssl\Client::sendAll(): Argument #1 ($items) item "y" ($host) must not contain any null bytes
port 0: ValueError: Cvssl\Client::sendAll(): Argument #1 ($items) item 1 ($port) must be between 1 and 65535
port 65536: ValueError: Cvssl\Client::sendAll(): Argument #1 ($items) item 1 ($port) must be between 1 and 65535
concurrency 0: ValueError: Cvssl\Client::sendAll(): Argument #2 ($concurrency) must be between 1 and 1024
concurrency 1025: ValueError: Cvssl\Client::sendAll(): Argument #2 ($concurrency) must be between 1 and 1024
negative timeout: ValueError: Cvssl\Client::sendAll(): Argument #3 ($timeout) must be null or greater than or equal to 0
timeout NAN: ValueError: Cvssl\Client::sendAll(): Argument #3 ($timeout) must be null or greater than or equal to 0
not iterable: TypeError: Cvssl\Client::sendAll(): Argument #1 ($items) must be of type Traversable|array, string given
a key twice: ValueError: Cvssl\Client::sendAll(): Argument #1 ($items) must not repeat a key, but item "k" came twice
"5" after 5: ValueError: Cvssl\Client::sendAll(): Argument #1 ($items) must not repeat a key, but item "5" came twice
a float key: TypeError: Cvssl\Client::sendAll(): Argument #1 ($items) must have keys of type int or string, float given
the generator throws: RuntimeException: the source failed
int(0)
array(0) {
}
array(0) {
}
