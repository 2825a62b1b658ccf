// placeholder until the JSON core lands
