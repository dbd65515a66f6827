def register_data(df, name, description=""):
    return df
