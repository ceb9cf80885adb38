# Type information for the nimbrel extension module.
