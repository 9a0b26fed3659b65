# Tests of the key wait, on a real console.
