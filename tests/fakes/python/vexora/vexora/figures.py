class Figure:
    """An empty figure."""
