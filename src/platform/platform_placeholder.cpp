// Keeps the platform library non-empty until a layer is added.
