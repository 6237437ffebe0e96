"""Readable reference of the contact tests, in plain Python."""
