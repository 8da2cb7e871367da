#!/bin/sh
# The ENEX round trip of tests/enex/round_trip_test.cpp on a larger
# generated store: export_notes to an ENEX file, import_files into an empty
# store, every note compared. Prints the store size and the times.
# Usage: bench/enex_round_trip.sh [NOTES=2000] [BUILD=build/test]
set -eu
notes=${1:-2000}
build=${2:-build/test}
PELVARIX_ROUND_TRIP_NOTES=$notes exec "$build/tests/pelvarix_tests" \
  --gtest_filter='EnexRoundTrip.GeneratedStoreSurvivesExportAndImport' --gtest_brief=1
