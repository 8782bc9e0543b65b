# What stays the same for an R session and costs more to find out than a
# small fit takes: the default mean's model (mean_model.R) and the number of
# cores (e_step.R).
session_cache <- new.env(parent = emptyenv())
