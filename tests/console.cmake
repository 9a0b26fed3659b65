# Tests of the console output path, on a real console.
