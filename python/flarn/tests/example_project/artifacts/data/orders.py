import pandas as pd


def load_orders():
    return pd.DataFrame(
        {
            "order_date": pd.to_datetime(
                ["2024-01-05", "2024-01-20", "2024-02-03", "2024-02-10", "2024-03-01", "2024-01-07"]
            ),
            "region": ["West", "West", "West", "East", "East", "East"],
            "product": ["a", "b", "a", "a", "b", "b"],
            "revenue": [10.0, 5.0, 7.5, 3.0, 4.0, 1.0],
        }
    )
