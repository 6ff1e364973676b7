// Keeps the base library non-empty while its folders fill.
