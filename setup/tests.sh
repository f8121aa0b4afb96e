# Running the test suite, for ./test.  Sourced after common.sh.

# run_tests BUILD: every test of BUILD, with CTest; then the reason of
# each test or case that was skipped, which CTest's summary leaves out.
# Fails when a test failed or none ran.
run_tests() {
	ctest --test-dir "$1" --output-on-failure --no-tests=error
	run_tests_status=$?
	awk '/^[0-9]+\/[0-9]+ Testing: / { test = $3 }
		/^SKIPPED / { sub(/^SKIPPED /, ""); print test " skipped " $0 }' \
		"$1/Testing/Temporary/LastTest.log" 2>/dev/null |
		while IFS= read -r run_tests_skip; do
			say "$run_tests_skip"
		done
	return "$run_tests_status"
}
