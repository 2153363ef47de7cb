// The platform library: each Linux layer adds its own files beside this one.
