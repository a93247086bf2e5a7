// Configuration store (being written).
