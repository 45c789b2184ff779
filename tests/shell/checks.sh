# SPDX-License-Identifier: ISC
# The counting of the shell tests: pass, fail with a reason, and the summary.
# Sourced by the tests; NAME is what summary prints before the counts.
passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
    failed=$((failed + 1))
    echo "FAIL: $*"
}
# Prints "NAME: n passed, m failed" and gives 0 only when none failed.
summary() {
    echo "$1: $passed passed, $failed failed"
    [ "$failed" = 0 ]
}
