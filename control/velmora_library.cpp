// The shared library Velmora: the module and its control come from the folder's
// library, linked in whole; the version script leaves the five exports visible.
