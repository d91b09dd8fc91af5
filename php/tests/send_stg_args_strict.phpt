--TEST--
send_stg(): under strict_types only strings and an int pass
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('no-library'); ?>
--ENV--
LD_LIBRARY_PATH=
--FILE--
<?php
declare(strict_types=1);

/* No conversion at all: every scalar of another type is refused before the
 * library is loaded, a port that is a float even when it is whole. (PHP 8.3
 * and later name the type of true "true", earlier versions "bool".) */
class RequestText { public function __toString(): string { return '<r/>'; } }
$valid = ['<r/>', 'c.pem', '127.0.0.1', 443];
$kinds = ['null' => null, 'int' => 1, 'float' => 443.0, 'true' => true,
          'string' => '443', 'stringable' => new RequestText()];
foreach ([1, 2, 3, 4] as $position) {
	foreach ($kinds as $kind => $value) {
		if (gettype($value) === gettype($valid[$position - 1])) {
			continue;
		}
		$args = $valid;
		$args[$position - 1] = $value;
		try {
			send_stg(...$args);
			echo "$kind #$position: accepted\n";
		} catch (TypeError $e) {
			echo "$kind #$position: ", $e->getMessage(), "\n";
		}
	}
}
?>
--EXPECTF--
null #1: send_stg(): Argument #1 ($request) must be of type string, null given
int #1: send_stg(): Argument #1 ($request) must be of type string, int given
float #1: send_stg(): Argument #1 ($request) must be of type string, float given
true #1: send_stg(): Argument #1 ($request) must be of type string, %s given
stringable #1: send_stg(): Argument #1 ($request) must be of type string, RequestText given
null #2: send_stg(): Argument #2 ($certKeyFile) must be of type string, null given
int #2: send_stg(): Argument #2 ($certKeyFile) must be of type string, int given
float #2: send_stg(): Argument #2 ($certKeyFile) must be of type string, float given
true #2: send_stg(): Argument #2 ($certKeyFile) must be of type string, %s given
stringable #2: send_stg(): Argument #2 ($certKeyFile) must be of type string, RequestText given
null #3: send_stg(): Argument #3 ($host) must be of type string, null given
int #3: send_stg(): Argument #3 ($host) must be of type string, int given
float #3: send_stg(): Argument #3 ($host) must be of type string, float given
true #3: send_stg(): Argument #3 ($host) must be of type string, %s given
stringable #3: send_stg(): Argument #3 ($host) must be of type string, RequestText given
null #4: send_stg(): Argument #4 ($port) must be of type int, null given
float #4: send_stg(): Argument #4 ($port) must be of type int, float given
true #4: send_stg(): Argument #4 ($port) must be of type int, %s given
string #4: send_stg(): Argument #4 ($port) must be of type int, string given
stringable #4: send_stg(): Argument #4 ($port) must be of type int, RequestText given
